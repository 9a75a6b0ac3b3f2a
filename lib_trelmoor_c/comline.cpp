// Command-line parameter strings.
#include "lib_trelmoor_c/comline.h"

#include <string.h>

#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_char.h"

namespace {

// Turns a parameter line into a table of slots named 0-9 and A-Z, each with a sign and a text
// value, and turns the table back into a line. cl_par resets the object, screens the line for
// non-printable characters and lets Parser fill the slots; an error resets the object again and
// hands back a report with carets under the bad columns. The getters and setters find a slot by
// its name through cl_cti, while the loops go by index. The guards are checked on entry to the
// public calls that take an object.
comline_slot_t &slot_of(comline_t *object, char name) { return object->slots[cl_cti(name)]; }
const comline_slot_t &slot_of(const comline_t *object, char name) { return object->slots[cl_cti(name)]; }

bool valid_sign(char sign) { return sign == COMLINE_OFF || sign == COMLINE_ON || sign == COMLINE_NOT_GIVEN; }

// A slot counts as used by its sign or its value alone: an unnamed argument leaves a value with no
// sign, and +B leaves a sign with no value.
bool listed(const comline_slot_t &slot) { return slot.sign != COMLINE_NOT_GIVEN || !rope_is_empty(&slot.value); }

void clear_slots(comline_t *object) {
    for (comline_slot_t &slot : object->slots) {
        slot.sign = COMLINE_NOT_GIVEN;
        rope_clear(&slot.value);
    }
}

// One parse of one line: the report and the scan state.
class Parser {
public:
    Parser(comline_t *object, const char *line, bool command_line, rope_t *report)
        : object_(object), line_(line), length_(strlen(line)), command_line_(command_line), report_(report) {}

    // Quotes count only at the start of an argument, so they must enclose the sign and name too:
    // "-Ax y" in quotes gives A the value x y, whereas a quote after -A is an ordinary character
    // and the argument ends at the next space.
    void run() {
        uint64_t i = 0;
        for (;;) {
            while (i < length_ && line_[i] == ' ') {
                ++i;
            }
            if (i >= length_) {
                return;
            }
            if (line_[i] == '"') {
                const char *close = static_cast<const char *>(memchr(line_ + i + 1, '"', length_ - i - 1));
                if (close == nullptr) {
                    // The caret goes one column past the end, where the quote was expected: a line
                    // of 3 characters gets it in column 4.
                    error(length_ + 1, "Missing closing double quote.");
                    return;
                }
                const uint64_t end = static_cast<uint64_t>(close - line_);
                if (!argument(i + 1, end, i)) {
                    return;
                }
                i = end + 1;
                if (i < length_ && line_[i] != ' ') {
                    // The scan goes on from this character as the start of the next argument.
                    error(i + 1, "Arguments must be separated by one or more spaces.");
                }
            } else {
                uint64_t end = i;
                while (end < length_ && line_[end] != ' ') {
                    ++end;
                }
                if (!argument(i, end, i)) {
                    return;
                }
                i = end;
            }
        }
    }

    uint64_t errors() const { return errors_; }

private:
    // The argument [begin, end) of the line, whose first column (0-based) is `first`. False
    // when the parse must end at once.
    bool argument(uint64_t begin, uint64_t end, uint64_t first) {
        // An empty pair of quotes has begin equal to end, so the lead becomes NUL and the argument
        // is taken as unnamed: it uses up a position without storing a value.
        const char lead = begin < end ? line_[begin] : '\0';
        if (lead == '-' || lead == '+' || lead == '=') {
            const uint64_t name_at = begin + 1;
            const char name = name_at < end ? line_[name_at] : '\0';
            // Just the second character is tested, so +- and =- arguments are skipped as well.
            if (name == '-') {
                return true;   // "--...": ignored as a whole
            }
            if (!trm_char_is_alpha(name) && !trm_char_is_digit(name)) {
                error(name_at + 1, "Argument name character expected.");
                return true;
            }
            int index;
            if (command_line_ && trm_char_is_digit(name)) {
                // Digits on the OS command line are shifted up by one: -0 goes to slot 1 and -8 to
                // slot 9. A 9 would give index 10, which is the slot of A, so it is refused.
                if (name == '9') {
                    error(name_at + 1, "Arguments -9 and +9 can't be specified on the OS command line.");
                    return true;
                }
                index = name - '0' + 1;
            } else {
                // Names are folded to upper case first, because cl_cti computes the index from
                // 'A'; -a and -A therefore reach the same slot.
                index = cl_cti(trm_char_to_upper(name));
            }
            comline_slot_t &slot = object_->slots[index];
            // A lead of = stores the value and leaves the sign as it was, so +A followed by =Atext
            // ends with A on and the value text.
            if (lead != '=') {
                slot.sign = lead == '-' ? COMLINE_OFF : COMLINE_ON;
            }
            set_value(slot, name_at + 1, end);
            return true;
        }
        // Unnamed arguments fill slots 0 to 9 in order, the same slots that digit names use, so
        // the two forms can overwrite each other. Going on would run into the slots of the
        // letters.
        if (unnamed_ == COMLINE_UNNAMED) {
            error(first + 1, "Too many unnamed arguments (max is 10).");
            return false;
        }
        set_value(object_->slots[unnamed_++], begin, end);
        return true;
    }

    void set_value(comline_slot_t &slot, uint64_t begin, uint64_t end) {
        // Empty text leaves the earlier value in place: -Aone +A ends with the sign on and the
        // value one.
        if (end > begin) {
            rope_set_bytes(&slot.value, line_ + begin, end - begin);
        }
    }

    // A caret under the 1-based column and the message on the next line.
    void error(uint64_t column, const char *message) {
        if (column == 0) {
            TRM_FAIL("errmess: Position argument is zero.");
            return;
        }
        // Column 4 takes three spaces before the caret. This lines up because the report starts
        // with the line itself, and every earlier message ended with a newline.
        for (uint64_t i = 1; i < column; ++i) {
            rope_append_char(report_, ' ');
        }
        rope_append_string(report_, "^\n");
        rope_append_string(report_, message);
        rope_append_char(report_, '\n');
        ++errors_;
    }

    comline_t *object_;
    const char *line_;
    uint64_t length_;
    bool command_line_;
    rope_t *report_;
    uint64_t unnamed_ = 0;
    uint64_t errors_ = 0;
};

// Marks the characters outside " " to "~"; false when there are none.
bool report_non_printable(const char *line, rope_t *report) {
    const uint64_t length = strlen(line);
    uint64_t count = 0;
    uint64_t last = 0;
    // The report must still be an exact copy of the line here, so that both share the same
    // indices. The pointer is used only before the first append, so it is not relied on after the
    // rope changes.
    char *text = rope_get_data(report);
    for (uint64_t i = 0; i < length; ++i) {
        if (!trm_char_is_printable(line[i])) {
            text[i] = '?';
            ++count;
            last = i;
        }
    }
    // Added even when nothing was found, so that the parser's caret lines start on a new line
    // below the copy.
    rope_append_char(report, '\n');
    if (count == 0) {
        return false;
    }
    // The marker row stops at the last bad character. With tabs in place of the dots, a.b.c is
    // shown as a?b?c, with carets in columns 2 and 4.
    for (uint64_t i = 0; i <= last; ++i) {
        rope_append_char(report, trm_char_is_printable(line[i]) ? ' ' : '^');
    }
    rope_append_printf(report, "\nNon-printable character%s in command line.\n", count > 1 ? "s" : "");
    return true;
}

}  // namespace

void comline_check(const comline_t *object) {
    if (object == nullptr) {
        TRM_FAIL("p_cl==NULL!");
        return;
    }
    if (object->head_guard != COMLINE_GUARD_HEAD) {
        TRM_FAIL("Magic1 failed!");
    }
    if (object->tail_guard != COMLINE_GUARD_TAIL) {
        TRM_FAIL("Magic2 failed!");
    }
}

comline_t *comline_create(void) {
    auto *object = static_cast<comline_t *>(trm_mem_alloc(sizeof(comline_t)));
    object->head_guard = COMLINE_GUARD_HEAD;
    object->tail_guard = COMLINE_GUARD_TAIL;
    for (comline_slot_t &slot : object->slots) {
        slot.sign = COMLINE_NOT_GIVEN;
        rope_init_string(&slot.value, nullptr);
    }
    object->number = 0;
    object->pointer = nullptr;
    return object;
}

comline_t *comline_copy(const comline_t *object) {
    comline_check(object);
    comline_t *copy = comline_create();
    for (int i = 0; i < COMLINE_SLOTS; ++i) {
        copy->slots[i].sign = object->slots[i].sign;
        rope_set_rope(&copy->slots[i].value, &object->slots[i].value);
    }
    copy->number = object->number;
    // The pointer is shared, not what it points to; neither comline_reset nor comline_destroy
    // frees it, so its lifetime is the caller's concern.
    copy->pointer = object->pointer;
    return copy;
}

void comline_destroy(comline_t *object) {
    comline_check(object);
    for (comline_slot_t &slot : object->slots) {
        rope_fini(&slot.value);
    }
    // Clearing the guards makes comline_check fail for a stale pointer as long as the memory still
    // holds these zeros.
    object->head_guard = 0;
    object->tail_guard = 0;
    trm_mem_free(object);
}

void comline_reset(comline_t *object) {
    comline_check(object);
    clear_slots(object);
    object->number = 0;
    object->pointer = nullptr;
}

// Maps 0-9 to 0-9 and A-Z to 10-35, so C gives 67 - 65 + 10 = 12. Lower case is not folded here: a
// would give 42, which the range check rejects, so callers pass upper-case names.
int cl_cti(char name) {
    int index;
    if (trm_char_is_digit(name)) {
        index = name - '0';
    } else if (trm_char_is_alpha(name)) {
        index = name - 'A' + 10;
    } else {
        TRM_FAIL("comline.cl_cti: Bad parameter name argument!");
        return 0;
    }
    if (index > COMLINE_SLOTS - 1) {
        TRM_FAIL("comline.cl_cti: Bad function result.");
        return 0;
    }
    return index;
}

// The inverse of cl_cti: 12 gives C.
char comline_name_of_index(int index) {
    if (index < 0) {
        TRM_FAIL("Argument is out of range.");
        return '0';
    }
    if (index > COMLINE_SLOTS - 1) {
        TRM_FAIL("Bad parameter number.");
        return '0';
    }
    return index < 10 ? static_cast<char>('0' + index) : static_cast<char>('A' + index - 10);
}

char comline_sign_char(char sign) {
    switch (sign) {
    case COMLINE_OFF:
        return '-';
    case COMLINE_ON:
        return '+';
    case COMLINE_NOT_GIVEN:
        return '=';
    default:
        TRM_FAIL("Bad sign.");
        return '=';
    }
}

// Returns NULL on success, otherwise a report that the caller must destroy. The line is read again
// after the reset, so it must not point into this object's own values. For example, -Ax +b "c d"
// sets A to off with value x, B to on, and slot 0 to the value c d.
rope_t *cl_par(comline_t *object, const char *line, int number, void *pointer, bool command_line) {
    comline_check(object);
    rope_t *report = rope_create(line);
    comline_reset(object);
    object->number = number;
    object->pointer = pointer;
    if (report_non_printable(line, report)) {
        comline_reset(object);
        return report;
    }
    Parser parser(object, line, command_line, report);
    parser.run();
    // Parsing continues past most errors so that one report can show several, but a single error
    // discards every slot along with the number and pointer set above.
    if (parser.errors() > 0) {
        comline_reset(object);
        return report;
    }
    rope_destroy(report);
    return nullptr;
}

void cl_s_b(comline_t *object, char name, char sign) {
    comline_check(object);
    if (!valid_sign(sign)) {
        TRM_FAIL("cl_s_b: Sign argument has bad value.");
        return;
    }
    slot_of(object, name).sign = sign;
}

char cl_g_b(const comline_t *object, char name) {
    comline_check(object);
    const char sign = slot_of(object, name).sign;
    if (!valid_sign(sign)) {
        TRM_FAIL("cl_g_b: About to return bad value.");
    }
    return sign;
}

// For parameters that must have been given: a missing sign is a failure here, whereas cl_ihb
// answers it with the caller's default.
bool cl_is(const comline_t *object, char name) {
    comline_check(object);
    if (slot_of(object, name).sign == COMLINE_NOT_GIVEN) {
        TRM_FAIL("cl_is: Parameter has unspecified value.");
        return false;
    }
    return cl_ihb(object, name, false);
}

bool cl_ihb(const comline_t *object, char name, bool default_value) {
    comline_check(object);
    switch (slot_of(object, name).sign) {
    case COMLINE_ON:
        return true;
    case COMLINE_OFF:
        return false;
    case COMLINE_NOT_GIVEN:
        return default_value;
    default:
        TRM_FAIL("cl_ihb: Switch defaulted.");
        return default_value;
    }
}

void cl_set_value(comline_t *object, char name, const char *text) {
    comline_check(object);
    rope_set_string(&slot_of(object, name).value, text);
}

void cl_set(comline_t *object, char name, char sign, const char *text) {
    cl_s_b(object, name, sign);
    cl_set_value(object, name, text);
}

// Sign and value are defaulted separately: with +A on the line and defaults of off and x, A stays
// on and gets the value x.
void cl_set_default(comline_t *object, char name, char sign, const char *text) {
    comline_check(object);
    comline_slot_t &slot = slot_of(object, name);
    if (slot.sign == COMLINE_NOT_GIVEN) {
        cl_s_b(object, name, sign);
    }
    if (rope_is_empty(&slot.value)) {
        rope_set_string(&slot.value, text);
    }
}

// The text belongs to the slot's rope, so copy it if it has to outlast a change to the value or
// the object itself.
const char *cl_get_value(const comline_t *object, char name) {
    comline_check(object);
    return rope_get_data(&slot_of(object, name).value);
}

bool cl_value_empty(const comline_t *object, char name) {
    comline_check(object);
    return rope_is_empty(&slot_of(object, name).value);
}

int comline_get_number(const comline_t *object) {
    comline_check(object);
    return object->number;
}

void *comline_get_pointer(const comline_t *object) {
    comline_check(object);
    return object->pointer;
}

// Writes the used slots in slot order into an empty rope, in a form cl_par can read. The digits
// are real slot numbers, so reading them back needs command_line false; otherwise =0 would land in
// slot 1.
void cl_unp(const comline_t *object, rope_t *rope) {
    comline_check(object);
    if (!rope_is_empty(rope)) {
        TRM_FAIL("cl_unp: Argument rope is non-empty.");
        return;
    }
    bool first = true;
    for (int i = 0; i < COMLINE_SLOTS; ++i) {
        const comline_slot_t &slot = object->slots[i];
        if (!listed(slot)) {
            continue;
        }
        const bool spaced = rope_find_char(&slot.value, ' ') != ROPE_NOT_FOUND;
        // A value with spaces needs quotes around it, and the parser ends a quoted argument at the
        // next quote, so a value holding both cannot be written. A quote without spaces is fine,
        // since the argument starts with its sign.
        if (spaced && rope_find_char(&slot.value, '"') != ROPE_NOT_FOUND) {
            TRM_FAIL("cl_unp: Parameter string contains both spaces and double quotes.");
            continue;
        }
        if (!first) {
            rope_append_char(rope, ' ');
        }
        first = false;
        if (spaced) {
            rope_append_char(rope, '"');
        }
        // The sign and name go inside the quotes, where the parser looks for them: slot 0 holding
        // c d is written as "=0c d".
        rope_append_char(rope, comline_sign_char(slot.sign));
        rope_append_char(rope, comline_name_of_index(i));
        rope_append_rope(rope, &slot.value);
        if (spaced) {
            rope_append_char(rope, '"');
        }
    }
}

rope_t *comline_dump(const comline_t *object) {
    comline_check(object);
    rope_t *dump = rope_create("--<Start of command line parameters dump>--\n"
                               "Parameters are 0-9 and A-Z. Only non-neutral ones are listed.\n");
    for (int i = 0; i < COMLINE_SLOTS; ++i) {
        const comline_slot_t &slot = object->slots[i];
        if (listed(slot)) {
            rope_append_printf(dump, "   %c%c: \"%s\"\n", comline_sign_char(slot.sign), comline_name_of_index(i),
                               rope_get_data(&slot.value));
        }
    }
    rope_append_string(dump, "--<End of command line parameters dump>--\n");
    return dump;
}

// Digits appear when their slot has a value, whatever the sign; letters appear by sign, upper case
// for on and lower case for off, and a letter with just a value is left out. A value in slot 0, -A
// and +B give 0aB. The caller owns the returned rope.
rope_t *comline_summary(const comline_t *object) {
    comline_check(object);
    rope_t *summary = rope_create(nullptr);
    for (int i = 0; i < COMLINE_UNNAMED; ++i) {
        if (!rope_is_empty(&object->slots[i].value)) {
            rope_append_char(summary, comline_name_of_index(i));
        }
    }
    for (int i = COMLINE_UNNAMED; i < COMLINE_SLOTS; ++i) {
        const char name = comline_name_of_index(i);
        if (object->slots[i].sign == COMLINE_ON) {
            rope_append_char(summary, name);
        } else if (object->slots[i].sign == COMLINE_OFF) {
            rope_append_char(summary, trm_char_to_lower(name));
        }
    }
    return summary;
}
