// tests/lib_trelmoor_c/sys_test_helpers.h: small helpers shared by the tests of the system
// services: error stacks as text, a heap rope with a scope, a log that keeps its messages.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"

namespace trelmoor_test {

// The stack's one-line text (top entry first), destroying it; "" for success.
inline std::string text_of(errstack_t *error) {
    if (error == nullptr) {
        return "";
    }
    std::string text = es_text(error, ES_LAYOUT_ONE_LINE);
    es_destroy(error);
    return text;
}

// The same with the stack's code in front: "50005 ...".
inline std::string code_and_text(errstack_t *error) {
    if (error == nullptr) {
        return "";
    }
    std::string code = std::to_string(es_get_code(error));
    return code + " " + text_of(error);
}

// A heap rope for the length of a scope.
struct ScopedRope {
    rope_t *r;
    explicit ScopedRope(const std::string &text = "") : r(rope_create(text.c_str())) {}
    ~ScopedRope() { rope_destroy(r); }
    ScopedRope(const ScopedRope &) = delete;
    ScopedRope &operator=(const ScopedRope &) = delete;
    std::string text() const { return std::string(rope_get_data(r), rope_get_length(r)); }
};

// What `write` writes to an output stream, as text.
template <typename Write>
std::string stream_text(Write write) {
    os_t *stream = os_create();
    rope_t *text = rope_create(nullptr);
    os_attach_rope(stream, text);
    write(stream);
    os_flush(stream);
    std::string out(rope_get_data(text), rope_get_length(text));
    os_destroy(stream);
    rope_destroy(text);
    return out;
}

// A log whose messages, every level, land in a list as "<level> <message>".
class CapturingLog {
public:
    CapturingLog() : log_(log_create(nullptr, nullptr, nullptr)) { log_set_callback(log_, &record, this); }
    ~CapturingLog() { log_destroy(log_); }
    CapturingLog(const CapturingLog &) = delete;
    CapturingLog &operator=(const CapturingLog &) = delete;
    log_t *get() { return log_; }
    std::vector<std::string> lines;

private:
    static void record(void *user, int level, const char *, const char *, const char *, const char *, int,
                       const char *message) {
        static_cast<CapturingLog *>(user)->lines.push_back(std::to_string(level) + " " + message);
    }
    log_t *log_;
};

}  // namespace trelmoor_test
