// The shared library's only object: it names the ten exports so the linker takes their
// definitions out of the static library; the version script keeps everything else local.
#include "zintra.h"

namespace {

[[gnu::used]] void* const EXPORTS[] = {
    reinterpret_cast<void*>(&zintra_prove_b128_default),
    reinterpret_cast<void*>(&zintra_free_proof),
    reinterpret_cast<void*>(&zintra_error_message),
    reinterpret_cast<void*>(&zintra_free_error),
    reinterpret_cast<void*>(&zintra_cancel_new),
    reinterpret_cast<void*>(&zintra_cancel_request),
    reinterpret_cast<void*>(&zintra_cancel_free),
    reinterpret_cast<void*>(&zintra_version),
    reinterpret_cast<void*>(&zintra_build_id),
    reinterpret_cast<void*>(&zintra_init_tracing),
};

}  // namespace
