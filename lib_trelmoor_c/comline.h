// lib_trelmoor_c/comline.h: the library's compact command-line syntax, shared by its programs
// and the store's handle-creation string. A line holds up to ten unnamed arguments and named
// switches whose name is one character 0-9 or A-Z: "+A" turns A on, "-A" off, "=A" only gives
// it a value ("+Ahello" does both). An argument in double quotes may hold spaces. cl_par
// parses a line into a comline_t and reports faults as a printable text with a caret under
// each faulty column; cl_unp writes an object back as a line that parses to the same object.
//
// Slots 0-9 belong to the names "0" to "9", slots 10-35 to "A" to "Z". A slot's sign state is
// 'g' (not given), 'Y' (given with "+") or 'C' (given with "-"). Misuse by the caller (bad
// names or sign states, a damaged object) is an assertion.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/rope.h"

enum : uint32_t {
    COMLINE_GUARD_HEAD = 0x1923573B,
    COMLINE_GUARD_TAIL = 0xF7F26EBC,
};

enum {
    COMLINE_SLOTS = 36,
    COMLINE_UNNAMED = 10,
};

// Sign states.
enum : char {
    COMLINE_NOT_GIVEN = 'g',
    COMLINE_ON = 'Y',
    COMLINE_OFF = 'C',
};

typedef struct comline_slot {
    char sign;
    rope_t value;   // empty when none
} comline_slot_t;

typedef struct comline {
    uint32_t head_guard;
    comline_slot_t slots[COMLINE_SLOTS];
    int number;       // handed to cl_par by the caller, read back with comline_get_number
    void *pointer;
    uint32_t tail_guard;
} comline_t;

comline_t *comline_create(void);
comline_t *comline_copy(const comline_t *object);
void comline_destroy(comline_t *object);
void comline_reset(comline_t *object);
void comline_check(const comline_t *object);

// Name characters and slots: "0"-"9" are 0-9, "A"-"Z" are 10-35.
int cl_cti(char name);
char comline_name_of_index(int index);
// The character written in lines for a sign state: '-', '+' or '='.
char comline_sign_char(char sign);

// Parses `line` into the object. NULL on success; otherwise a new rope with the report (the
// caller destroys it) and the object reset. With `command_line` set (a line made from the
// program's own arguments) the digit names 0-8 select slots 1-9, and 9 is refused.
rope_t *cl_par(comline_t *object, const char *line, int number, void *pointer, bool command_line);

void cl_s_b(comline_t *object, char name, char sign);
char cl_g_b(const comline_t *object, char name);
bool cl_is(const comline_t *object, char name);                 // the switch must have been given
bool cl_ihb(const comline_t *object, char name, bool default_value);
void cl_set_value(comline_t *object, char name, const char *text);
void cl_set(comline_t *object, char name, char sign, const char *text);
// Sets the sign only when the switch was not given and the value only when it is empty.
void cl_set_default(comline_t *object, char name, char sign, const char *text);
const char *cl_get_value(const comline_t *object, char name);
bool cl_value_empty(const comline_t *object, char name);
int comline_get_number(const comline_t *object);
void *comline_get_pointer(const comline_t *object);

// Appends the line form of the object to the empty rope.
void cl_unp(const comline_t *object, rope_t *rope);
rope_t *comline_dump(const comline_t *object);
rope_t *comline_summary(const comline_t *object);
