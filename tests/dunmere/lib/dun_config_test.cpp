// Tests of the server configuration: the reader's error table, macros, security entries,
// lookups and connection slots.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_credential.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/linemac.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::ErrorStack;
using kestran::test::TempDir;

struct ConfigOwner {
    dun_config_t *config = nullptr;
    ~ConfigOwner() {
        if (config != nullptr) dun_config_destroy(config);
    }
};

std::string master(const std::string &extra = "") {
    return "-----(BeginMasterServer)-----\n"
           "Arguments None\n"
           "ListenIP *\n"
           "ServerIP *\n"
           "ClientIP *\n"
           "Port 1062\n"
           "MemoryLimit None\n"
           "ServerDir /tmp/\n"
           "LogFile None\n"
           "PIDFile None\n"
           "User *\n"
           "Group *\n"
           "TimeoutMillisecs 30000\n"
           "NeedsSuper No\n"
           "AdminEmail root@localhost\n" +
           extra + "-----(EndMasterServer)-----\n";
}

std::string defaults(const std::string &extra = "") {
    return "-----(BeginDefaultSettings)-----\n"
           "Enabled Yes\n"
           "Domain None\n"
           "DomainAlias None\n"
           "ServerIP *\n"
           "ClientIP *\n"
           "Security SHA256-AES256:secret\n"
           "Compression *\n"
           "DUNRootDir /tmp/pool/\n"
           "User *\n"
           "Group *\n"
           "TimeoutMillisecs 30000\n"
           "AdminEmail root@localhost\n"
           "FileWriteRoot /tmp/\n" +
           extra + "-----(EndDefaultSettings)-----\n";
}

std::string vserver(const std::string &id, const std::string &extra = "") {
    return "-----(BeginVirtualServer)-----\nID " + id + "\nDesc The " + id + " store\n" + extra +
           "-----(EndVirtualServer)-----\n";
}

// The text with its first `from` replaced by `to`.
std::string swap(std::string text, const std::string &from, const std::string &to) {
    return text.replace(text.find(from), from.size(), to);
}

std::string file(const std::string &body) {
    return "=====(BeginDunmereServerConfigV1)=====\n" + body + "=====(EndDunmereServerConfigV1)=====\n";
}

class ConfigTest : public ::testing::Test {
protected:
    TempDir dir{"dun-config"};
    ConfigOwner owner;

    ErrorStack load(const std::string &text, lm_t *macros = nullptr) {
        std::string name = dir / "server.cfg";
        std::ofstream(name) << text;
        return ErrorStack(dun_config_load(name.c_str(), macros, &owner.config));
    }
};

TEST_F(ConfigTest, LoadsTheMasterDefaultsAndVirtualServersInReverseOrder) {
    ErrorStack error = load(file(master() + defaults() + vserver("default") + vserver("ost")));
    ASSERT_FALSE(error) << error.text();
    dun_config_t *c = owner.config;
    EXPECT_EQ(c->port, 1062u);
    EXPECT_EQ(c->max_clients, 16u);
    EXPECT_EQ(c->hard_timeout, 30u);
    EXPECT_EQ(c->memory_limit, DUN_CONFIG_NO_MEMORY_LIMIT);
    EXPECT_STREQ(c->vservers->id->data, "ost");
    EXPECT_STREQ(c->vservers->next->id->data, "default");
    // Inherited from the default settings, the security prepared again for each record.
    dun_config_vserver_t *ost = dun_config_find_vserver(c, "ost");
    ASSERT_NE(ost, nullptr);
    EXPECT_STREQ(ost->root_dir->data, "/tmp/pool/");
    EXPECT_EQ(ost->max_clients, DUN_CONFIG_UNLIMITED);
    ASSERT_NE(ost->security_entries, nullptr);
    ASSERT_EQ(array_get_length(ost->security_entries), 1u);
    auto *entry = static_cast<dun_config_security_t *>(array_get_element(ost->security_entries, 0));
    EXPECT_EQ(entry->method, (int32_t)DUN_SECURITY_METHOD_SHA256_AES256);
    uint8_t key[32];
    cryptmisc_iterated_sha256("secret", 6, 2, key);
    ASSERT_EQ(rope_get_length(entry->key), 32u);
    EXPECT_EQ(memcmp(entry->key->data, key, 32), 0);
    EXPECT_EQ(dun_config_find_vserver(c, "OST"), nullptr);
}

TEST_F(ConfigTest, ErrorTable) {
    struct Case {
        const char *what;
        std::string text;
        const char *entry;
    };
    const Case cases[] = {
        {"markers only", "=====(BeginDunmereServerConfigV1)=====\n=====(EndDunmereServerConfigV1)=====\n",
         "Expecting \"-----(BeginMasterServer)-----\""},
        {"PIDFile and User missing: PIDFile first",
         file("-----(BeginMasterServer)-----\nArguments None\nListenIP *\nServerIP *\nClientIP *\nPort 1\n"
              "MemoryLimit None\nServerDir /tmp/\nLogFile None\nGroup *\nTimeoutMillisecs 1\nNeedsSuper No\n"
              "AdminEmail a\n-----(EndMasterServer)-----\n" +
              defaults() + vserver("a")),
         "The field \"PIDFile\" is missing from this record."},
        {"a field twice", file(master("MemoryLimit 511M\n") + defaults() + vserver("a")),
         "Error, field has already appeared in this record."},
        {"port 65536", file(master().replace(master().find("Port 1062"), 9, "Port 65536") + defaults() + vserver("a")),
         "On line 7, port must be in the range [0,65535]."},
        {"hard timeout 9", file(master("HardTerminationTimeout 9\n") + defaults() + vserver("a")),
         "On line 17, field HardTerminationTimeout must be in the range [10,10000000]."},
        {"hard timeout in lower case", file(master("hardterminationtimeout 30\n") + defaults() + vserver("a")),
         "Unknown Master Server field name \"hardterminationtimeout\" at start of line 17."},
        {"MaxMemK", file(master("MaxMemK 5\n") + defaults() + vserver("a")), nullptr},
        {"ID template", file(master() + defaults() + vserver("<name>")),
         "Invalid ID on line 34, ID starts with \"<\" . Have you edited the server configuration template?"},
        {"ID with slash", file(master() + defaults() + vserver("a/b")),
         "Invalid ID on line 34, ID must consist only of letters, digits, hyphen, dot, space and underscore."},
        {"duplicate ID in another case", file(master() + defaults() + vserver("Store") + vserver("store")),
         "Duplicate ID on line 38. Each virtual server must have a unique ID."},
        {"default ID", file(master() + defaults("ID x\n") + vserver("a")),
         "On line 32, IDs must be unique, so you cannot set a default ID."},
        {"SHA-AES ending in a colon", file(master() + defaults() + vserver("a", "Security SHA-AES:\n")),
         "Missing password."},
        {"SHA-AES key of 39 digits",
         file(master() + defaults() + vserver("a", "Security SHA-AES:SHA-" + std::string(39, 'a') + "\n")),
         "SHA-AES:SHA-XX... argument is of the wrong length."},
        {"empty security", file(master() + defaults() + vserver("a", "Security ,\n")),
         "Unrecognized security syntax on line 36."},
        {"unknown method", file(master() + defaults() + vserver("a", "Security MD5:x\n")),
         "Security method \"MD5\" is not known."},
        {"method twice", file(master() + defaults() + vserver("a", "Security None, none\n")),
         "Security method \"none\" has been defined more than once."},
        {"macro with a lower-case letter", file(master() + defaults() + vserver("a", "AdminEmail $a\n")),
         "Incorrect $ macro invocation syntax (e.g. \"$#\") on line 36."},
        {"circular membership",
         file(master() + defaults() + vserver("a", "MemberOf b\n") + vserver("b", "MemberOf a\n")), nullptr},
        {"missing parent", file(master() + defaults() + vserver("a", "MemberOf zz\n")),
         "VServer \"zz\" was not found."},
        {"content after the end", file(master() + defaults() + vserver("a")) + "# fine\n\njunk\n",
         "Expecting EOF on line 40."},
        {"no virtual server", file(master() + defaults()), "You must provide at least one virtual server record."},
        {"unknown virtual server field", file(master() + defaults() + vserver("a", "Colour red\n")),
         "Unknown Virtual Server field name at start of line 36."},
        {"compression", file(master() + defaults() + vserver("a", "Compression zip\n")),
         "On line 36, compression field must be one of [None,BZip2,FastGZip,GZip,LZJB,RLC,*]."},
        // Each master field's own check or bound (the fields are on lines 3 to 16, extras from 17).
        {"listen address", file(swap(master(), "ListenIP *", "ListenIP 10.0.0.1x") + defaults() + vserver("a")),
         "Invalid IP address."},
        {"port retry 10000001", file(master("PortRetryTimeoutSecs 10000001\n") + defaults() + vserver("a")),
         "On line 17, port timeout is greater than 10000000."},
        {"master clients 1501", file(master("MaxClients 1501\n") + defaults() + vserver("a")),
         "On line 17, maximum number of clients must not be greater than 1500."},
        {"memory below the minimum", file(swap(master(), "MemoryLimit None", "MemoryLimit 511M") + defaults() +
                                          vserver("a")),
         "Invalid MemoryLimit on line 8, the  minimum memory limit is "},
        {"memory not a size", file(swap(master(), "MemoryLimit None", "MemoryLimit lots") + defaults() + vserver("a")),
         "Invalid MemoryLimit on line 8."},
        {"huge pages not a size", file(master("HugePageMemoryLimit lots\n") + defaults() + vserver("a")),
         "Invalid HugePageMemoryLimit on line 17."},
        {"server directory", file(swap(master(), "ServerDir /tmp/", "ServerDir /tmp") + defaults() + vserver("a")),
         "On line 9, ServerDir must consist of a legal absolute directory path. Note: Include the trailing "
         "delimiter (e.g. \"/home/vserver/\")."},
        {"log level", file(master("NetworkLogSeverity Loud\n") + defaults() + vserver("a")),
         "On line 17, this field must have a value of \"Debug\", \"Information\""},
        {"master user", file(swap(master(), "User *", "User kestran-nobody-x") + defaults() + vserver("a")),
         "On line 12, unknown user."},
        {"master group of a user", file(swap(master(), "Group *", "Group group(kestran-nobody-x)") + defaults() +
                                        vserver("a")),
         "On line 13, argument to group(...) is not a known user."},
        {"master group", file(swap(master(), "Group *", "Group kestran-nogroup-x") + defaults() + vserver("a")),
         "On line 13, unknown group."},
        {"master timeout", file(swap(master(), "TimeoutMillisecs 30000", "TimeoutMillisecs soon") + defaults() +
                                vserver("a")),
         "Parsing error on line 14."},
        {"needs super", file(swap(master(), "NeedsSuper No", "NeedsSuper Maybe") + defaults() + vserver("a")),
         "field must have a value of either \"Yes\" or \"No\"."},
        {"MaxMemK's reason", file(master("maxmemk 5\n") + defaults() + vserver("a")),
         "On line 17, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field."},
        // Each virtual server field's own check or bound (the record's extras from line 36).
        {"virtual server timeout", file(master() + defaults() + vserver("a", "TimeoutMillisecs 10000001\n")),
         "TimeoutMillisecs (on line 36), must be in the range [0,10000000]."},
        {"root directory template", file(master() + defaults() + vserver("a", "DUNRootDir <root>\n")),
         "On line 36, DUNRootDir starts with \"<\". Have you edited the server configuration template?"},
        {"root directory", file(master() + defaults() + vserver("a", "DUNRootDir pool/\n")),
         "On line 36, DUNRootDir must be a legal absolute directory path with trailing delimiter."},
        {"write root template", file(master() + defaults() + vserver("a", "FileWriteRoot <root>\n")),
         "FileWriteRoot (on line 36) starts with \"<\". Have you edited the server configuration template?"},
        {"write root", file(master() + defaults() + vserver("a", "FileWriteRoot /tmp\n")),
         "FileWriteRoot (on line 36) must be a legal absolute  directory path with trailing delimiter."},
        {"virtual server user", file(master() + defaults() + vserver("a", "User kestran-nobody-x\n")),
         "Unknown user on line 36."},
        {"virtual server group of a user",
         file(master() + defaults() + vserver("a", "Group group(kestran-nobody-x)\n")),
         "Argument to group(...) on line 36 is not a known user."},
        {"virtual server group", file(master() + defaults() + vserver("a", "Group kestran-nogroup-x\n")),
         "Unknown group on line 36."},
        {"enabled", file(master() + defaults() + vserver("a", "Enabled Maybe\n")),
         "field must have a value of either \"Yes\" or \"No\"."},
        {"virtual server clients", file(master() + defaults() + vserver("a", "MaxClients many\n")), nullptr},
        {"default description", file(master() + defaults("Desc x\n") + vserver("a")),
         "On line 32, you cannot set a default description."},
        {"a virtual server field twice in another case", file(master() + defaults() + vserver("a", "desc again\n")),
         "Error, field has already appeared in this record."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (owner.config != nullptr) {
            dun_config_destroy(owner.config);
            owner.config = nullptr;
        }
        ErrorStack error = load(c.text);
        ASSERT_TRUE(error);
        EXPECT_EQ(owner.config, nullptr);
        if (c.entry != nullptr) {
            bool found = false;
            for (const std::string &e : error.entries()) found = found || e.find(c.entry) != std::string::npos;
            EXPECT_TRUE(found) << error.text();
        }
        EXPECT_NE(error.text().find("Error in configuration file"), std::string::npos);
    }
}

// Field names in any case but one, numbers at their bounds, a wildcard record's unchecked
// fields, and what a virtual server takes from the default settings with each text.
TEST_F(ConfigTest, FieldsReadInAnyCaseAtTheirBoundsAndInherited) {
    ErrorStack error = load(file(
        master("portretrytimeoutsecs 10000000\nMAXCLIENTS 1500\nHardTerminationTimeout 10\nlogfileseverity severe\n"
               "HugePageMemoryLimit 2M\n") +
        defaults("MaxClients 5\nStoreNetworkThreads Yes\n") +
        vserver("own", "enabled No\nTIMEOUTMILLISECS 10000000\nmaxclients unlimited\nLogFile x\nMasterLog y\n") +
        vserver("*", "DUNRootDir <root>\nUser kestran-nobody-x\nGroup kestran-nogroup-x\n") + vserver("taker")));
    ASSERT_FALSE(error) << error.text();
    dun_config_t *c = owner.config;
    EXPECT_EQ(c->port_retry, 10000000u);
    EXPECT_EQ(c->max_clients, 1500u);
    EXPECT_EQ(c->hard_timeout, 10u);
    EXPECT_EQ(c->log_file_level, 8u);
    EXPECT_EQ(c->huge_page_limit, 2u << 20);
    dun_config_vserver_t *own = dun_config_find_vserver(c, "own");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->enabled_flag, 0);
    EXPECT_EQ(own->timeout_ms, 10000000u);
    EXPECT_EQ(own->max_clients, DUN_CONFIG_UNLIMITED);
    EXPECT_EQ(own->store_network_threads_flag, 1);
    dun_config_vserver_t *wildcard = dun_config_find_vserver(c, "*");
    ASSERT_NE(wildcard, nullptr);
    EXPECT_STREQ(wildcard->root_dir->data, "<root>");
    EXPECT_STREQ(wildcard->group->data, "kestran-nogroup-x");
    dun_config_vserver_t *taker = dun_config_find_vserver(c, "taker");
    ASSERT_NE(taker, nullptr);
    EXPECT_STREQ(taker->enabled->data, "Yes");
    EXPECT_EQ(taker->enabled_flag, 1);
    EXPECT_EQ(taker->timeout_ms, 30000u);
    EXPECT_STREQ(taker->max_clients_text->data, "5");
    EXPECT_EQ(taker->max_clients, 5u);
    EXPECT_STREQ(taker->store_network_threads->data, "Yes");
    EXPECT_EQ(taker->store_network_threads_flag, 1);
    EXPECT_EQ(taker->member_of, nullptr);
}

TEST_F(ConfigTest, MemoryLimitsPortZeroAndEofCode) {
    ErrorStack ok = load(file(master().replace(master().find("MemoryLimit None"), 16, "MemoryLimit 512M")
                                  .replace(master().find("Port 1062"), 9, "Port 0") +
                              defaults() + vserver("a")));
    ASSERT_FALSE(ok) << ok.text();
    EXPECT_EQ(owner.config->memory_limit, 536870912u);
    EXPECT_EQ(owner.config->port, 0u);
    dun_config_destroy(owner.config);
    owner.config = nullptr;

    ErrorStack small = load(file(master().replace(master().find("MemoryLimit None"), 16, "MemoryLimit 511M") +
                                 defaults() + vserver("a")));
    ASSERT_TRUE(small);
    EXPECT_NE(small.text().find("the  minimum memory limit is"), std::string::npos) << small.text();

    ErrorStack trailing = load(file(master() + defaults() + vserver("a")) + "x\n");
    EXPECT_EQ(trailing.code(), 1);
}

TEST_F(ConfigTest, SecurityListsAndKeyForms) {
    array_t *entries = nullptr;
    ErrorStack two = dun_config_parse_security("SHA-AES: pass word , None", &entries);
    ASSERT_FALSE(two) << two.text();
    ASSERT_EQ(array_get_length(entries), 2u);
    auto *first = static_cast<dun_config_security_t *>(array_get_element(entries, 0));
    EXPECT_STREQ(first->credential->data, "password");   // blanks are removed from entries
    dun_config_security_entries_destroy(entries);

    // The key form carries any password: the digest written in hexadecimal.
    const std::string password = "with blanks: and:colons";
    uint8_t key[32];
    cryptmisc_iterated_sha256(password.data(), password.size(), 2, key);
    std::string hex;
    for (uint8_t b : key) {
        char two_digits[3];
        snprintf(two_digits, sizeof two_digits, "%02x", b);
        hex += two_digits;
    }
    ErrorStack keyed = dun_config_parse_security(("SHA256-AES256:SHA256-" + hex).c_str(), &entries);
    ASSERT_FALSE(keyed) << keyed.text();
    auto *entry = static_cast<dun_config_security_t *>(array_get_element(entries, 0));
    ASSERT_EQ(rope_get_length(entry->key), 32u);
    EXPECT_EQ(memcmp(entry->key->data, key, 32), 0);
    dun_config_security_entries_destroy(entries);

    ErrorStack bad_hex = dun_config_parse_security(("SHA256-None:SHA256-" + std::string(63, '0') + "g").c_str(),
                                                   &entries);
    ASSERT_TRUE(bad_hex);
    EXPECT_EQ(bad_hex.code(), 10028);
    EXPECT_NE(bad_hex.text().find("Format is \"SHA256-None:SHA256-XXXX"), std::string::npos) << bad_hex.text();
    ErrorStack none_with = dun_config_parse_security("None:x", &entries);
    EXPECT_TRUE(none_with.has("Security credential set when none expected."));
}

TEST_F(ConfigTest, MacrosDoubleDollarAndArgumentsCopiedBack) {
    lm_t *macros = lm_create();
    lm_set(macros, '1', "pw");
    ErrorStack error = load(file(master().replace(master().find("Arguments None"), 14, "Arguments Password/I") +
                                 defaults() + vserver("a", "AdminEmail $$$1$S\n")),
                            macros);
    ASSERT_FALSE(error) << error.text();
    EXPECT_STREQ(dun_config_find_vserver(owner.config, "a")->admin_email->data, "$pw/");
    EXPECT_STREQ(lm_get(macros, '1'), "pw");
    lm_destroy(macros);
}

TEST_F(ConfigTest, ParentLimitRefusesTheThirdConnectionOfEitherChild) {
    ErrorStack error = load(file(master() + defaults() + vserver("parent", "MaxClients 2\n") +
                                 vserver("left", "MemberOf parent\n") + vserver("right", "MemberOf parent\n")));
    ASSERT_FALSE(error) << error.text();
    dun_config_t *c = owner.config;
    dun_config_vserver_t *left = dun_config_find_vserver(c, "left");
    dun_config_vserver_t *right = dun_config_find_vserver(c, "right");
    ASSERT_FALSE(ErrorStack(dun_config_acquire_connection(c, left, nullptr)));
    ASSERT_FALSE(ErrorStack(dun_config_acquire_connection(c, right, nullptr)));
    ErrorStack third = dun_config_acquire_connection(c, left, nullptr);
    EXPECT_EQ(third.code(), 10019);
    EXPECT_TRUE(third.has("VServer \"parent\" limit reached (limit 2)."));
    EXPECT_TRUE(third.has("VServer \"left\" connection limit failed due to VServer \"parent\"."));
    EXPECT_EQ(left->connection_count, 1u);

    array_t *counts = dun_config_connection_counts(c);
    EXPECT_EQ(array_get_length(counts), 2u);   // each child once, the parent nothing of its own
    for (uint64_t i = 0; i < array_get_length(counts); i++) {
        dun_config_count_entry_free(static_cast<dun_config_count_entry_t *>(array_get_element(counts, i)));
    }
    array_destroy(counts);
    dun_config_release_connection(c, left);
    dun_config_release_connection(c, right);
    EXPECT_EQ(dun_config_find_vserver(c, "parent")->connection_count, 0u);
}

TEST_F(ConfigTest, DomainLookups) {
    ErrorStack error = load(file(master() + defaults() + vserver("a", "Domain alpha\nDomainAlias one, Two\n") +
                                 vserver("b", "Domain beta\nDomainAlias two\n")));
    ASSERT_FALSE(error) << error.text();
    EXPECT_STREQ(dun_config_find_vserver_by_domain(owner.config, "ALPHA")->id->data, "a");
    EXPECT_STREQ(dun_config_find_vserver_by_domain(owner.config, "one")->id->data, "a");
    EXPECT_EQ(dun_config_find_vserver_by_domain(owner.config, "two"), nullptr);   // two records
    EXPECT_EQ(dun_config_find_vserver_by_domain(owner.config, "None"), nullptr);
}

TEST(ConfigNoPasswd, MissingUserEntryIsAnErrorNotAnAbort) {
    // A child runs as a user that has no entry in the user database.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (getuid() == 0 && setuid(54321) != 0) _exit(3);
        if (getpwuid(getuid()) != nullptr) _exit(4);   // not testable as this user
        TempDir dir{"dun-config-nopw"};
        std::string name = dir / "server.cfg";
        std::ofstream(name) << file(master() + defaults() + vserver("a"));
        dun_config_t *config = nullptr;
        errstack_t *loaded = dun_config_load(name.c_str(), nullptr, &config);
        _exit(loaded != nullptr && config == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was stopped by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) GTEST_SKIP() << "needs root to run as an unknown user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
