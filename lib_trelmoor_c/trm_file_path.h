// lib_trelmoor_c/trm_file_path.h: path text. trm_file_path_t is a path object that lives in
// place inside other records and keeps paths of up to 1023 characters in an inline buffer,
// moving to the heap (in steps of 512 bytes) only for longer ones; pathname_* work on plain
// text and ropes: the four fields of a file name, merging, the current directory
// and temporary names. The separator is always '/'.
#pragma once
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

typedef struct rope rope_t;
typedef struct is is_t;

enum : uint32_t {
    TRM_FILE_PATH_GUARD_HEAD = 0x575E9E52,
    TRM_FILE_PATH_GUARD_TAIL = 0x9CC1CDE9,
    TRM_FILE_PATH_DEAD_HEAD = 0xA8A161AD,
    TRM_FILE_PATH_DEAD_TAIL = 0x633E3216,
};

enum {
    TRM_FILE_PATH_INLINE = 1024,
    TRM_FILE_PATH_GROWTH = 512,
    PATHNAME_PITH_NAME = 23,    // identifier + extension + version
    PATHNAME_PITH_IDENT = 52,   // the identifier alone
};

typedef struct trm_file_path {
    uint32_t head_guard;
    uint32_t length;
    char inline_buffer[TRM_FILE_PATH_INLINE];
    char *heap;          // once the text outgrew the inline buffer
    uint32_t capacity;   // bytes of the heap buffer; 0 while inline
    uint32_t tail_guard;
} trm_file_path_t;

typedef struct pathname_fields {
    rope_t *pnf_path;    // directory, with its trailing '/'
    rope_t *pnf_ident;   // the name before its extension
    rope_t *pnf_exten;   // from the last '.', included
    rope_t *pnf_vers;    // from the last ';', included, when only digits follow
} pathname_fields_t;

void trm_file_path_check(const trm_file_path_t *path, uint32_t depth);
void trm_file_path_initialise(trm_file_path_t *path, const char *text);
void trm_file_path_finalise(trm_file_path_t *path);
void trm_file_path_set(trm_file_path_t *path, const char *text);
trm_file_path_t *trm_file_path_create(const char *text);
void trm_file_path_destroy(trm_file_path_t *path);
const char *trm_file_path_get(const trm_file_path_t *path);
uint32_t trm_file_path_get_length(const trm_file_path_t *path);
void trm_file_path_clear(trm_file_path_t *path);
void trm_file_path_reserve(trm_file_path_t *path, uint32_t extra);
void trm_file_path_append_raw(trm_file_path_t *path, const char *text);
void trm_file_path_add_slash(trm_file_path_t *path);
void trm_file_path_append(trm_file_path_t *path, const char *component);
void trm_file_path_append_directory(trm_file_path_t *path, const char *component);
int trm_file_path_append_printf(trm_file_path_t *path, const char *format, ...) __attribute__((format(printf, 2, 3)));
int trm_file_path_append_vprintf(trm_file_path_t *path, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
void trm_file_path_set_cwd(trm_file_path_t *path);
void trm_file_path_make_absolute(trm_file_path_t *path);
void trm_file_path_normalise(trm_file_path_t *path);
void trm_file_path_split_last(trm_file_path_t *path, trm_file_path_t *last);
void trm_file_path_build(trm_file_path_t *path, const char *directory, const char *name, const char *extension);
void trm_file_path_get_extension(const trm_file_path_t *path, trm_file_path_t *extension);
bool trm_file_path_equals(const trm_file_path_t *a, const trm_file_path_t *b);
bool trm_file_path_ends_with_slash(const trm_file_path_t *path);
bool trm_file_path_is_absolute(const trm_file_path_t *path);
uint32_t trm_file_path_get_depth(const trm_file_path_t *path);
void trm_file_path_convert_separators(trm_file_path_t *path);
bool trm_file_name_is_valid(const char *text);
bool trm_file_path_is_valid_name(const trm_file_path_t *path);

// Path text; out ropes must be empty.
pathname_fields_t *pathname_fields_create(void);
void pathname_fields_destroy(pathname_fields_t *fields);
void pathname_fields_split(pathname_fields_t *fields, const char *text, uint64_t length, char mode);   // '8' or '?'
void pathname_fields_join(const pathname_fields_t *fields, rope_t *out);
void pathname_get_directory(const char *text, uint64_t length, rope_t *out);
void pathname_get_name(const char *text, uint64_t length, rope_t *out);
void pathname_get_ident(const char *text, uint64_t length, rope_t *out);
void pathname_get_extension(const char *text, uint64_t length, rope_t *out);
void pathname_get_version(const char *text, uint64_t length, rope_t *out);
void pathname_get_pith(const char *text, uint64_t length, int kind, rope_t *out);
uint64_t pathname_get_pith_length(const char *text, uint64_t length, int kind);
void pathname_merge(rope_t *rope, const char *text, uint64_t length);
void pathname_merge_string(rope_t *rope, const char *text);
bool pathname_get_cwd(rope_t *out);
bool pathname_complete_from_cwd(rope_t *rope);
rope_t *pathname_make_absolute(const char *text);
bool pathname_is_relative(const char *text);
bool pathname_has_separator(const char *text);
bool pathname_has_name(const char *text);
// Whether the path parser yields a non-empty path from the text (NULL: false).
bool pathname_is_valid(const char *text);
bool pathname_same_directory_prefix(const char *a, const char *b);
// "tmpf%04lu.tmp" for 1, 2, ...: the first name that names nothing (relative to the current
// directory). The name is predictable: create the file with O_EXCL.
char *pathname_temporary_name(char *buffer);
typedef struct errstack errstack_t;
errstack_t *pathname_load_text(const char *path, rope_t *out);
void pathname_attach_stream(is_t *stream, rope_t *rope);
