// lib_trelmoor_c/trm_arg.h: the standard arguments of the library's programs, read from a
// parsed command line (comline.h): the memory limit M, the huge-page memory limit H, the
// network argument N with its network target, the rule that a first argument holding
// "@" is a network target, the credential completed from the terminal or the
// environment, and range-checked numbers.
//
// A network target is [<id>][/<security method>][:<credential>]@<domain or IP>
// [:<port>][/<path>]; an IPv6 address goes in square brackets.
//
// Faults in the syntax are written to the caller's stream as guidance lines ("S: " for
// syntax, "F: " for fatal ones), counted in the caller's error counter and reported as false;
// the numeric readers return error stacks. Output ropes must be empty on entry.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct comline comline_t;
typedef struct os os_t;
typedef struct rope rope_t;

// What may follow the address of a network target.
enum : uint32_t {
    TRM_ARG_MODE_NONE = 0,
    TRM_ARG_MODE_FILE = 1,
    TRM_ARG_MODE_DIRECTORY = 2,
    TRM_ARG_MODE_FILE_OR_DIRECTORY = 3,
    TRM_ARG_MODE_TLS = 4,   // the help text of the TLS credential form only
};

// M: "+M<size>" a limit, "-M" none (all ones), absent the default. False (with guidance) when
// refused or below the minimum.
bool trm_arg_memory_limit(os_t *stream, const comline_t *comline, uint32_t *errors, uint64_t minimum,
                          uint64_t default_value, uint64_t *result);
// H: "+H<size>" a limit, "-H" none (0), absent the default.
bool trm_arg_huge_page_limit(os_t *stream, const comline_t *comline, uint32_t *errors, uint64_t default_value,
                             uint64_t *result);

// The network target given in argument `name` (mode 0) or as the first argument
// (modes 1 to 3). `path` may be NULL in mode 0.
bool trm_arg_check_network(os_t *stream, const comline_t *comline, uint32_t *errors, rope_t *server_id,
                           rope_t *security_method, rope_t *domain, uint16_t *port, rope_t *credential, rope_t *path,
                           uint8_t *ask, uint32_t mode, char name);
// The first argument and N together: a first argument holding one "@" is the network
// target (and N must not be given as well); otherwise it is a local path.
bool trm_arg_process_network_combo(os_t *stream, comline_t *comline, uint32_t *errors, rope_t *server_id,
                                   rope_t *security_method, rope_t *domain, uint16_t *port, rope_t *credential,
                                   rope_t *path, uint8_t *network_on, uint8_t *ask, uint32_t mode);
// Parses one network target; *ask is set when ":" introduces an empty credential.
bool trm_arg_parse_network(os_t *stream, uint32_t *errors, const char *display_name, rope_t *server_id,
                           rope_t *security_method, rope_t *domain, uint16_t *port, rope_t *credential, rope_t *path,
                           uint8_t *ask, uint32_t mode, char name, const char *text);
void trm_arg_network_syntax_help(os_t *stream, uint32_t mode, char name);

// With `ask` set and the credential empty: prompts on the controlling terminal (echo off),
// then falls back to the environment variable. Always true.
bool trm_arg_credential(rope_t *credential, uint8_t ask, const char *label, const char *variable);

// The value of argument `name` as a number within [minimum, maximum]; code 50003 otherwise.
errstack_t *trm_arg_get_uint32(const comline_t *comline, const char *label, char name, uint32_t minimum,
                               uint32_t maximum, uint32_t *result);
errstack_t *trm_arg_get_double(const comline_t *comline, const char *label, char name, double minimum,
                               double maximum, double *result);
