// lib_trelmoor_c/trm_program.h: who the running program is. The outermost layer fills a
// record and hands it over once, before the library starts; the first valid record wins and
// stays in force for the life of the process (across library stops and starts).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/trm_types.h"

enum : uint32_t {
    TRM_PROGRAM_GUARD_HEAD = 0xD74D28C0,
    TRM_PROGRAM_GUARD_TAIL = 0xB04E4205,
    TRM_PROGRAM_DEAD_HEAD = 0x28B2D73F,
    TRM_PROGRAM_DEAD_TAIL = 0x4FB1BDFA,
};

// The program identity record, filled by the caller. Texts are copied by trm_program_set.
typedef struct trm_program_info {
    uint32_t head_guard;
    bool files_unbuffered;          // files opened without a buffering flag use descriptor I/O
    uint64_t count;                 // 0 counts as 10
    const char *data_file_name;     // "0dunmere.vxf"
    const char *program_name;       // syslog identifier of most library messages; first word of the banner
    const char *syslog_identifier;  // identifier of fatal and memory messages and of the leak dump
    const char *server_noun;        // "server"
    const char *server_noun_capitalised;   // "Server"
    version_t version;
    const char *revision;           // shown after the version when not empty
    dt_t build_date;
    const char *text;
    const char *edition;            // shown in the store's banner
    uint64_t number;                // 2000; other values below 80 are raised to 80
    char slot_separator;            // between the second and third version slots; 0: none
    const char *second_data_file_name;   // "0trelmoor.bom"
    uint32_t tail_guard;
} trm_program_info_t;

void trm_program_init(trm_program_info_t *record);         // defaults and live guards; NULL ignored
void trm_program_invalidate(trm_program_info_t *record);   // dead guards; NULL ignored
// Copies the record into the process-wide identity: ignored for NULL, a damaged record, or
// once an identity has been set. NULL texts take their defaults.
void trm_program_set(const trm_program_info_t *record);
// Tests only: back to the defaults with no identity set, as in a new process (a forked test
// child inherits whatever identity an earlier test of its program set).
void trm_program_forget_for_tests(void);

// The process-wide identity (defaults until a record is set).
bool trm_program_is_set(void);
const char *trm_program_name(void);
const char *trm_program_syslog_identifier(void);
const char *trm_program_server_noun(bool capitalised);
version_t trm_program_version(void);
const char *trm_program_revision(void);
dt_t trm_program_build_date(void);
const char *trm_program_edition(void);
bool trm_program_files_unbuffered(void);
char trm_program_slot_separator(void);
uint64_t trm_program_count(void);
uint64_t trm_program_number(void);
const char *trm_program_data_file_name(void);
const char *trm_program_second_data_file_name(void);

// Appends the version text, " (", the build date ("05-Jan-2020"), ")" and, when the revision
// is not empty, " r" and the revision.
void trm_program_version_text(struct rope *rope);
// A new rope: the program name, a blank and the version text; with `underline`, a line feed
// and as many "-" as that line has characters (no line feed after them).
struct rope *trm_program_banner(bool underline);

// The identifier to hand to syslog for a name: NULL for an empty name, so that syslog uses
// the process's own name rather than an empty tag.
static inline const char *trm_program_syslog_tag(const char *name) {
    return (name != nullptr && name[0] != '\0') ? name : nullptr;
}
