// What the checks of a local pool share.
#include "dunmere/lib/dun_verify.h"

namespace {

bool verify_is_finding(const errstack_t *error) {
    const int32_t code = es_get_code(error);
    return code == 5 || code == 6;
}

}  // namespace

errstack_t *dun_verify_combine_errors(errstack_t *first, errstack_t *second) {
    if (first == nullptr) return second;
    if (second == nullptr) return first;
    if (verify_is_finding(first) && !verify_is_finding(second)) {
        es_destroy(first);
        return second;
    }
    es_destroy(second);
    return first;
}
