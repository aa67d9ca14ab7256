// Whatever the prover absorbs into a transcript is published: the absorbs are wrapped at link
// time (--wrap, tests/ct/CMakeLists.txt, the same symbol list) so that their bytes are marked
// defined before the library's own absorb runs. Challenges squeezed afterwards are then defined
// too, and only secrets not yet masked or hashed into a published value stay undefined.
#include <cstdint>
#include <span>
#include <string_view>

#include "ct/secret_marks.h"
#include "transcript/transcript.h"

using zintra::B128;
using zintra::Transcript;
using zintra::ct::mark_published;
using Bytes = std::span<const uint8_t>;
using Elements = std::span<const B128>;
using Label = std::string_view;

// The wrapper of the mangled member function `name` (the transcript passed first): `publish`
// runs on the arguments, then the library's own function.
#define ZINTRA_PUBLISH_ABSORB(name, params, publish, args) \
  void __real_##name params;                               \
  void __wrap_##name params {                              \
    publish;                                               \
    __real_##name args;                                    \
  }

extern "C" {

// absorb_raw(std::span<const uint8_t>)
ZINTRA_PUBLISH_ABSORB(_ZN6zintra10Transcript10absorb_rawESt4spanIKhLm18446744073709551615EE,
                      (Transcript * t, Bytes d), mark_published(d), (t, d))
// absorb_raw(std::string_view)
ZINTRA_PUBLISH_ABSORB(_ZN6zintra10Transcript10absorb_rawESt17basic_string_viewIcSt11char_traitsIcEE,
                      (Transcript * t, Label d), mark_published(d.data(), d.size()), (t, d))
// absorb_u64(std::string_view, uint64_t)
ZINTRA_PUBLISH_ABSORB(
    _ZN6zintra10Transcript10absorb_u64ESt17basic_string_viewIcSt11char_traitsIcEEm,
    (Transcript * t, Label l, uint64_t v), mark_published(&v, sizeof v), (t, l, v))
// absorb_bytes(std::string_view, std::span<const uint8_t>)
ZINTRA_PUBLISH_ABSORB(
    _ZN6zintra10Transcript12absorb_bytesESt17basic_string_viewIcSt11char_traitsIcEESt4spanIKhLm18446744073709551615EE,
    (Transcript * t, Label l, Bytes d), mark_published(d), (t, l, d))
// absorb_element(std::string_view, B128)
ZINTRA_PUBLISH_ABSORB(
    _ZN6zintra10Transcript14absorb_elementESt17basic_string_viewIcSt11char_traitsIcEENS_4B128E,
    (Transcript * t, Label l, B128 e), mark_published(&e, sizeof e), (t, l, e))
// absorb_elements(std::string_view, std::span<const B128>)
ZINTRA_PUBLISH_ABSORB(
    _ZN6zintra10Transcript15absorb_elementsESt17basic_string_viewIcSt11char_traitsIcEESt4spanIKNS_4B128ELm18446744073709551615EE,
    (Transcript * t, Label l, Elements e), mark_published(e), (t, l, e))
// absorb_element_vec(std::string_view, std::span<const B128>)
ZINTRA_PUBLISH_ABSORB(
    _ZN6zintra10Transcript18absorb_element_vecESt17basic_string_viewIcSt11char_traitsIcEESt4spanIKNS_4B128ELm18446744073709551615EE,
    (Transcript * t, Label l, Elements e), mark_published(e), (t, l, e))

}  // extern "C"
