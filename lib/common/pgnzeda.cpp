// lib/common/pgnzeda.cpp: the store client API's process-wide initialise and finalise.
#include "inc/common/pgnzeda.h"

namespace {

// One API call that takes nothing but its error text: on failure the line, the text
// released, the mapped status.
template <typename Call>
int api_call(const source_location &where, const char *message, Call call) {
    char *error_text = nullptr;
    zeda2_error_t status = call(&error_text);
    if (status != 0) log_zeda_error(where, status, error_text, "%s", message);
    if (error_text != nullptr) zeda2_error_text_free(error_text);
    return zeda_status_to_mi(status);
}

}  // namespace

int pgnzeda_api_initialize_gp(const char *identity) {
    return api_call(PGN_SOURCE_LOCATION, "ZEDA API initialization failed.",
                    [identity](char **text) { return zeda2_initialize(identity, text); });
}

int pgnzeda_api_finalize_gp() {
    return api_call(PGN_SOURCE_LOCATION, "ZEDA API finalization failed.",
                    [](char **text) { return zeda2_finalize(text); });
}
