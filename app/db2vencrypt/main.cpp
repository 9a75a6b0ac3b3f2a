// db2vencrypt: reads a password from standard input, or asks for it twice on a terminal,
// and prints the "Enc:" text that the plug-in's PASSWORD key takes. The password is never
// taken from the command line, where other users of the machine could read it.
#include <fcntl.h>
#include <getopt.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>

#include "inc/common/pgn_password.h"
#include "inc/db2/db2_options.h"

namespace {

void print_usage(const char *program, std::ostream &out) {
    out << "Usage: " << program << " [-k PUBLIC_KEY_FILE]\n"
        << "\n"
        << "Reads a password from standard input (on a terminal it asks for it twice, without\n"
        << "echo) and prints its protected form, \"Enc:...\", for the PASSWORD key of the\n"
        << "plug-in's configuration file.\n"
        << "\n"
        << "  -k, --key FILE  the PEM public key (default " << db2::default_enc_public_key_file() << ")\n"
        << "  -h, --help      this text\n";
}

// Clears a string that held the password before it is released.
struct Wiped {
    std::string text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

// One line from standard input without its line feed; false at end of input with nothing read.
bool read_line(Wiped &line) {
    line.text.reserve(256);   // a password fits without leaving copies behind in freed memory
    int c;
    bool any = false;
    while ((c = std::getchar()) != EOF) {
        any = true;
        if (c == '\n') return true;
        line.text.push_back(static_cast<char>(c));
    }
    return any;
}

// Asks on the terminal with echo off (set before the prompt appears, so nothing typed after
// it is echoed); the terminal's settings come back on every path. The prompt goes to the
// terminal itself, so that standard output carries only the protected text.
bool ask(int terminal, const char *prompt, Wiped &answer) {
    termios saved{};
    const bool have_terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const ssize_t shown = write(terminal, prompt, std::strlen(prompt));
    const bool got = shown >= 0 && read_line(answer);
    if (have_terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return got;
}

const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"key", required_argument, nullptr, 'k'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char **argv) {
    const char *program = argc > 0 ? argv[0] : "db2vencrypt";
    std::string key_file = db2::default_enc_public_key_file();
    opterr = 0;   // getopt's own messages would repeat a mistyped option, password and all
    int opt;
    while ((opt = getopt_long(argc, argv, ":hk:", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'h': print_usage(program, std::cout); return 0;
        case 'k': key_file = optarg; break;
        default: print_usage(program, std::cerr); return 1;
        }
    }
    if (optind != argc) {
        // Never echo what was given: it may well be the password.
        std::cerr << program << ": the password is read from standard input, not from the command line.\n\n";
        print_usage(program, std::cerr);
        return 1;
    }

    Wiped password;
    if (isatty(STDIN_FILENO)) {
        Wiped again;
        int terminal = open("/dev/tty", O_WRONLY | O_CLOEXEC);
        const bool given = ask(terminal >= 0 ? terminal : STDERR_FILENO, "Password: ", password) &&
                           ask(terminal >= 0 ? terminal : STDERR_FILENO, "Password again: ", again);
        if (terminal >= 0) close(terminal);
        if (!given) {
            std::cerr << program << ": no password given.\n";
            return 1;
        }
        if (password.text != again.text) {
            std::cerr << program << ": the two passwords differ.\n";
            return 1;
        }
    } else if (!read_line(password)) {
        std::cerr << program << ": no password on standard input.\n";
        return 1;
    }

    try {
        std::cout << password_encrypt_file(key_file, password.text) << "\n" << std::flush;
    } catch (const std::runtime_error &e) {
        std::cerr << program << ": " << e.what() << "\n";
        return 1;
    }
    return std::cout ? 0 : 1;
}
