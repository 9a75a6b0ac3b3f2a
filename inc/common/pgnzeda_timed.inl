// inc/common/pgnzeda_timed.inl: the templates of the timed store calls (included by
// pgnzeda.h). Each distinct call shape instantiates the wrapper once; the time always goes
// to the metric of the call site's kind.
#pragma once

template <class Callable>
void process_admin_alert(pgn::image_handle &ih, const char *name, const source_location &where,
                         zeda_api_profile_metric &metric, Callable &&call) {
    const double start = pgnzeda_monotonic_seconds();
    call();
    pgnzeda_after_timed_call(ih, name, where, metric, pgnzeda_monotonic_seconds() - start);
}

template <class Function, class... Args>
std::pair<zeda2_error_t, std::string> timed_zeda_call(pgn::image_handle &ih, zeda_call_kind kind,
                                                      const source_location &where, Function function,
                                                      Args... args) {
    zeda2_error_t status = 0;
    char *error_text = nullptr;
    process_admin_alert(ih, zeda_call_names[kind], where, pgnzeda_profile(ih)[kind],
                        [&] { status = function(args..., &error_text); });
    std::pair<zeda2_error_t, std::string> result{status, std::string()};
    if (error_text != nullptr) {
        result.second = error_text;
        zeda2_error_text_free(error_text);
    }
    return result;
}
