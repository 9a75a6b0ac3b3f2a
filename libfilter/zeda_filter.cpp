// The descriptor table and the registration walk.
#include "libfilter/zeda_filter.h"

#include <string.h>

namespace {

// Registration order. Each filter joins with its descriptor here.
constexpr zeda_filter_descriptor_fn kDescriptors[] = {
    nullptr,
};

}  // namespace

int zeda_filter_register_all(dun_filter_register_fn callback) {
    int result = 0;
    for (const zeda_filter_descriptor_fn *d = kDescriptors; *d != nullptr; d++) {
        dun_filter_registration_t registration;
        memset(&registration, 0, sizeof registration);
        (*d)(&registration);
        result = callback(&registration);
    }
    return result;
}
