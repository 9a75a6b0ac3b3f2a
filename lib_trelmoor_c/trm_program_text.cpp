// The program identity as text: the version line and the banner.
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/version.h"

void trm_program_version_text(rope_t *rope) {
    char version[VERSION_TEXT_SIZE];
    char date[DT_TEXT_SIZE] = "unknown";
    // A program that never set its build date (the default identity) still announces
    // itself; the date formatter would refuse the missing date as illegal.
    const dt_t build_date = trm_program_build_date();
    if (dt_is_valid(build_date)) {
        dt_format_date(build_date, date);
    }
    rope_append_printf(rope, "%s (%s)", version_to_text(trm_program_version(), version), date);
    const char *revision = trm_program_revision();
    if (revision != nullptr && revision[0] != '\0') {
        rope_append_printf(rope, " r%s", revision);
    }
}

rope_t *trm_program_banner(bool underline) {
    rope_t *banner = rope_create_printf("%s ", trm_program_name());
    trm_program_version_text(banner);
    if (underline) {
        const uint64_t width = rope_get_length(banner);
        rope_append_char(banner, '\n');
        for (uint64_t i = 0; i < width; ++i) {
            rope_append_char(banner, '-');
        }
    }
    return banner;
}
