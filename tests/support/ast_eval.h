// The AST evaluator lives in the test kit, beside the verifier that uses it.
#pragma once

#include "testkit/ast_eval.h"
