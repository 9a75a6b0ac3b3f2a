// tools/appliance/replicate.cpp: the manifest of committed files, the replication run and the
// adoption of a manifest.
#include "tools/appliance/replicate.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "dunmere/lib/dun_blob_attr.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_delete.h"
#include "dunmere/lib/dun_handle_query.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_query.h"
#include "dunmere/lib/dun_trans_query_all.h"
#include "dunmere/lib/dun_trans_remote_connect.h"
#include "dunmere/lib/dun_trans_replicate_blob.h"
#include "dunmere/lib/dun_trans_tunnel.h"
#include "inc/db2/db2_marker.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/store_service.h"

namespace appliance {

namespace {

// manifest_text writes this line first and parse_manifest compares it whole, so a change to the
// line format that also changes this text makes the reader refuse manifests of the other form with
// "no manifest header".
constexpr const char *kReplicaManifestHeader = "kestran-replica-manifest 1";
constexpr const char *kReplicaVirtualServer = "hybrid-dedupe-no-encrypt";
// replica_list_blobs also uses this as its end test: a batch with fewer entries than were asked
// for is taken as the last one.
constexpr uint32_t kReplicaListBatch = 1000;

std::string replica_error_text(errstack_t *error) {
    // The text is copied out before es_destroy, and the error belongs to this function from the
    // call on: a caller must not touch or destroy it afterwards. replica_check passes that
    // ownership through, so a failed call can be wrapped in it directly without leaking the error.
    std::string text = es_text(error, ES_LAYOUT_ONE_LINE);
    es_destroy(error);
    return text;
}

// Throws for a failed store call, naming the step.
void replica_check(errstack_t *error, const std::string &step) {
    if (error != nullptr) throw std::runtime_error(step + ": " + replica_error_text(error));
}

std::string replica_hex(const uint8_t *bytes, uint64_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * length);
    for (uint64_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

int replica_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes of a tag's text; empty for text that is no tag.
std::string replica_tag_bytes(const std::string &text) {
    // Two digits make one byte, so "0A1F" gives the bytes 0x0A 0x1F, while "0A1" (odd length) and
    // "0G" (no digit) give an empty string. Callers use emptiness as the test for a bad tag, which
    // works because a tag of no bytes is refused as well.
    if (text.empty() || text.size() % 2 != 0) return {};
    std::string bytes(text.size() / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = replica_digit(text[2 * i]);
        const int low = replica_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return {};
        bytes[i] = static_cast<char>(high * 16 + low);
    }
    return bytes;
}

std::string replica_upper(std::string text) {
    // Tags are compared and used as map keys as text, so "0a1f" and "0A1F" would count as two tags
    // without this. Digits and other characters pass unchanged; whether the text is a tag at all
    // is checked by replica_tag_bytes.
    for (char &c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Escapes what would break a manifest line.
std::string replica_escape(const std::string &path) {
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 names, do not turn
    // negative and fall under the test for control characters; they pass as they are. The percent
    // sign is escaped too, or a name that contains "%20" would come back with a space: "a b%"
    // becomes "a%20b%25".
    for (unsigned char c : path) {
        if (c == '%' || c <= ' ' || c == 0x7F) {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool replica_unescape(const std::string &text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs both its digits inside the text: in "x%4" the index of "%" is 1 and 1 +
        // 2 reaches the size 3, so it is refused. On failure `out` holds the part decoded so far
        // and must not be used.
        if (i + 2 >= text.size() || replica_digit(text[i + 1]) < 0 || replica_digit(text[i + 2]) < 0) return false;
        out += static_cast<char>(replica_digit(text[i + 1]) * 16 + replica_digit(text[i + 2]));
        i += 2;
    }
    return true;
}

// A share path that stays inside the share: relative, no empty, "." or ".." component, no NUL.
bool replica_safe_path(const std::string &path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
    std::stringstream components(path);
    std::string component;
    // std::getline reports the empty component in "a//b" but gives nothing after a final slash, so
    // "a/" would pass this loop; the test of the last character below catches it.
    while (std::getline(components, component, '/')) {
        if (component.empty() || component == "." || component == "..") return false;
    }
    return path.back() != '/';
}

// A store client with a started session on one appliance's store.
class ReplicaStoreSession {
public:
    ReplicaStoreSession(const std::string &address, const dun_credential_t *credential, const std::string &role) {
        // A constructor that returns leaves a connected handle with a started session; any step
        // that fails throws through replica_check, with the store's role and, for the connection,
        // its address in the message.
        info_->type = DUN_HANDLE_TYPE_REMOTE;
        rope_set_string(info_->host, address.c_str());
        rope_set_string(info_->virtual_server, kReplicaVirtualServer);
        info_->port = 1062;
        // The credential is borrowed: replicate_appliance passes the same one to both sessions and
        // owns it itself. The destructor clears this pointer before it destroys the connect info,
        // so that the info cannot take the shared credential with it.
        info_->credential = const_cast<dun_credential_t *>(credential);
        replica_check(dun_handle_connect_and_open(handle_, info_, 0, DUN_HANDLE_RECOVER_AUTOMATIC, nullptr, nullptr),
                      "connecting to the " + role + " store at " + address);
        replica_check(dun_session_handle_create(handle_, nullptr, &session_), "a session on the " + role + " store");
        replica_check(dun_session_handle_start(session_), "starting a session on the " + role + " store");
        started_ = true;
    }
    ~ReplicaStoreSession() {
        // Finishing needs a live connection, so it is skipped once the connection is lost. The
        // session is then destroyed before the handle it was made on. Errors are dropped here
        // because a destructor must not throw, least of all while a failed replication step is
        // already unwinding.
        if (started_ && dun_client_is_connected(dun_handle_get_client(handle_))) {
            if (errstack_t *error = dun_session_handle_finish(session_)) es_destroy(error);
        }
        if (session_ != nullptr) {
            if (errstack_t *error = dun_session_handle_destroy(session_, nullptr)) es_destroy(error);
        }
        if (errstack_t *error = dun_handle_close_and_disconnect(handle_, nullptr, nullptr)) es_destroy(error);
        dun_handle_destroy(handle_);
        info_->credential = nullptr;
        dun_connect_info_destroy(info_);
    }
    ReplicaStoreSession(const ReplicaStoreSession &) = delete;
    ReplicaStoreSession &operator=(const ReplicaStoreSession &) = delete;

    dun_session_handle_t *session() const { return session_; }
    // The client is asked of the handle at every call and not kept, since the handle is opened
    // with automatic recovery and owns its connection. session() serves the dun_handle calls,
    // transaction() the dun_trans calls made straight on the connection.
    dun_client_t *client() const { return dun_handle_get_client(handle_); }
    transaction_t *transaction() const { return dun_client_get_connection(client()); }

private:
    dun_connect_info_t *info_ = dun_connect_info_create();
    dun_handle_t *handle_ = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "kestran-appliance replicate", nullptr);
    dun_session_handle_t *session_ = nullptr;
    bool started_ = false;
};

// A BLOB of the source and its reference count.
struct ReplicaBlob {
    // Raw bytes as the store lists them, unlike the hexadecimal text of the manifest and the maps.
    // They may contain zero bytes, so they are passed on with their size; replica_hex makes the
    // text for messages.
    std::string tag;
    uint32_t references;
};

// Every BLOB the source lists with references, committed (neither partial nor cancelled).
std::vector<ReplicaBlob> replica_list_blobs(transaction_t *source) {
    std::vector<ReplicaBlob> blobs;
    std::string start;
    // Pages through the listing. A first batch of 1000 that ends with tag T is followed by one
    // that starts at T, whose first entry is skipped as a duplicate. A batch shorter than 1000
    // ends the loop, and so does one whose last tag is its start tag, as it would otherwise be
    // asked for again without end.
    for (;;) {
        dun_blob_attr_queue_t queue;
        errstack_t *error = dun_trans_query_all_blobs(source, start.empty() ? nullptr : start.data(), start.size(),
                                                      kReplicaListBatch, &queue);
        if (error != nullptr) {
            // The queue is emptied before the check because replica_check throws, and the entries
            // already received would not be released after that.
            dun_blob_attr_queue_clear(&queue);
            replica_check(error, "listing the source's BLOBs");
        }
        const size_t got = queue.size();
        std::string last;
        for (dun_blob_attr_t *attributes : queue) {
            uint64_t width = 0;
            const uint8_t *bytes = dun_blob_attr_get_tag(attributes, &width);
            std::string tag(reinterpret_cast<const char *>(bytes), width);
            // Noted before the entry is filtered, so that a full batch made up entirely of
            // unreferenced or partial entries still moves the start tag forward and the listing
            // goes on.
            last = tag;
            // A batch starts at its start tag, which the batch before ended with.
            if (!start.empty() && tag == start) continue;
            const uint32_t flags = dun_blob_attr_get_flags(attributes);
            const uint32_t references = dun_blob_attr_get_reference_count(attributes);
            if (references == 0 || (flags & (DUN_BLOB_FLAG_PARTIAL | DUN_BLOB_FLAG_CANCELLED)) != 0) continue;
            blobs.push_back(ReplicaBlob{tag, references});
        }
        dun_blob_attr_queue_clear(&queue);
        if (got < kReplicaListBatch || last.empty() || last == start) break;
        start = last;
    }
    return blobs;
}

uint64_t replica_observed_count(trm_observe_t *observer, const char *name) {
    trm_observe_entry_t entry{};
    trm_observe_get(observer, name, 0, &entry);
    return std::strtoull(entry.value, nullptr, 10);
}

// Whether the whole text went to the descriptor.
bool replica_write_all(int fd, const std::string &text) {
    size_t done = 0;
    // A write may take part of the text, so the loop goes on from what was taken, and an
    // interrupted one is repeated. A result of 0 counts as failure, since repeating it might never
    // end.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void replica_write_file(const std::string &path, const std::string &text) {
    const std::string temporary = temporary_path_of(path);
    // The text goes to a temporary file that is synced and then renamed over the target, so a
    // reader finds either the previous manifest or the whole new one, also after a crash.
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, and mode 0600
    // keeps the file to its owner.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
    const bool written = replica_write_all(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
}

// Asks the target to adopt the manifest just sent, through the store's Tunnel to its adoption
// socket: what it answered, or why there was no answer.
AdoptionResult replica_request_adoption(dun_client_t *client) {
    // Failures are returned in `problem` and not thrown: by now the references and the manifest
    // have reached the target, and the caller still gets its summary of them.
    AdoptionResult result;
    dun_tunnel_t *tunnel = nullptr;
    std::string answer;
    errstack_t *error = dun_trans_tunnel_open(client, kReplicaSocketName, nullptr, &tunnel);
    if (error == nullptr) {
        // The size passed below leaves out the terminating NUL. The newline is needed, because
        // ReplicaAdoptionService::answer reads up to it and gives no answer to a request that ends
        // without one.
        static const char request[] = "adopt\n";
        error = dun_tunnel_write(tunnel, request, sizeof request - 1);
        if (error == nullptr) error = dun_tunnel_flush(tunnel);
        char buffer[512];
        // Reads until the other end closes (a count of 0), an error, or 4096 bytes, which bounds
        // what a peer that keeps sending can make this side store. The expected answer is a single
        // line.
        while (error == nullptr && answer.size() < 4096) {
            uint64_t count = 0;
            error = dun_tunnel_read(tunnel, buffer, sizeof buffer, &count);
            if (count == 0) break;
            answer.append(buffer, count);
        }
        // The tunnel is closed whether or not the exchange worked, and an earlier error is kept
        // over one from closing, as it tells more about what went wrong.
        error = es_keep_first(error, dun_tunnel_close(tunnel));
    }
    if (error != nullptr) {
        result.problem = "the target gave no answer: " + replica_error_text(error);
        return result;
    }
    const size_t end = answer.find('\n');
    // Without a newline the answer was cut, so it is reported as a problem even when its beginning
    // would parse. parse_adoption fills `result` on success, a refusal by the target included, and
    // leaves it reset when it returns false.
    if (end == std::string::npos || !parse_adoption(answer.substr(0, end), result))
        result.problem = "the target answered \"" + answer.substr(0, answer.find('\n')) + "\"";
    return result;
}

}  // namespace

namespace {

// The files under `share_root` with their maps, in path order; with `committed_only` the
// files of a directory that holds a writer's marker are left out.
std::vector<ManifestFile> replica_collect_files(const std::string &share_root, const FileStore &files,
                                                bool committed_only) {
    namespace fs = std::filesystem;
    std::vector<ManifestFile> out;
    std::error_code error;
    // Directories still to be read, used as a stack so that depth costs no recursion. Entry types
    // come from symlink_status, which does not follow links: a symbolic link is neither directory
    // nor regular file here, so it is left out and cannot lead the walk into a loop or out of the
    // share.
    std::vector<std::string> directories{share_root};
    while (!directories.empty()) {
        const std::string directory = directories.back();
        directories.pop_back();
        std::vector<std::string> regular;
        bool marked = false;
        for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const fs::file_status status = it->symlink_status(error);
            if (error) break;
            if (fs::is_directory(status)) {
                directories.push_back(it->path().string());
            } else if (fs::is_regular_file(status)) {
                if (db2::is_marker_name(name))
                    marked = true;
                else
                    regular.push_back(it->path().string());
            }
        }
        // An unreadable directory stops the whole collection. Skipping it would give a manifest
        // that silently lacks files or, when adopt_replica_manifest counts holds, a need that is
        // too low, and references still in use could be given back.
        if (error) throw std::runtime_error("cannot list " + directory + ": " + error.message());
        // Skips the regular files of this directory alone; its subdirectories are already on the
        // stack and are judged by their own markers. The test has to wait until the listing is
        // done, because a marker may come after files it concerns.
        if (marked && committed_only) continue;   // a writer is still at work here
        for (const std::string &host_path : regular) {
            struct stat st {};
            if (::stat(host_path.c_str(), &st) != 0) continue;   // removed meanwhile
            ManifestFile file;
            // Relies on share_root having no slash at its end: with "/srv/share" the file
            // "/srv/share/a/b" becomes "a/b", the relative form that replica_safe_path accepts.
            file.path = host_path.substr(share_root.size() + 1);
            file.size = static_cast<uint64_t>(st.st_size);
            file.held = files.holds_of(host_path);
            file.extents = files.extents_of(host_path);
            out.push_back(std::move(file));
        }
    }
    // Directory listings come in no fixed order; sorting makes the manifest the same for the same
    // files.
    std::sort(out.begin(), out.end(), [](const ManifestFile &a, const ManifestFile &b) { return a.path < b.path; });
    return out;
}

}  // namespace

std::vector<ManifestFile> collect_committed_files(const std::string &share_root, const FileStore &files) {
    return replica_collect_files(share_root, files, true);
}

std::string AdoptionResult::text() const {
    // This line is the wire format of the adoption socket as well as text for people, and
    // parse_adoption must read back what is built here. A problem takes the place of the counts,
    // so the other side does not see counts together with a problem.
    if (!problem.empty()) return "not adopted: " + problem;
    return "current " + std::to_string(current) + " of " + std::to_string(files) + " files, " +
           std::to_string(adopted) + " adopted now";
}

bool parse_adoption(const std::string &line, AdoptionResult &result) {
    result = AdoptionResult{};
    static const std::string refused = "not adopted: ";
    if (line.compare(0, refused.size(), refused) == 0 && line.size() > refused.size()) {
        result.problem = line.substr(refused.size());
        return true;
    }
    unsigned long long current = 0, files = 0, adopted = 0;
    int end = 0;
    // %n stores how many characters were read and is not counted in the result, so three
    // conversions are expected. `end` stays 0 if the literal text after the third number does not
    // match, and differs from the length if text follows. "current 5 of 7 files, 2 adopted now" is
    // accepted; 8 of 7 is refused, and so are 6 adopted of 5 current, because an adopted file is
    // counted as current too.
    if (std::sscanf(line.c_str(), "current %llu of %llu files, %llu adopted now%n", &current, &files, &adopted,
                    &end) != 3 ||
        static_cast<size_t>(end) != line.size() || current > files || adopted > current) {
        return false;
    }
    result.current = current;
    result.files = files;
    result.adopted = adopted;
    return true;
}

std::string manifest_text(const std::vector<ManifestFile> &files) {
    std::string text = std::string(kReplicaManifestHeader) + "\n";
    for (const ManifestFile &file : files) {
        text += "file " + std::to_string(file.size) + " " + replica_escape(file.path) + "\n";
        // A tag held three times gives three equal hold lines, and the parser adds one per line.
        // Holds come before the extents because parse_manifest refuses an extent whose tag the
        // file has not yet been seen to hold.
        for (const auto &[tag, holds] : file.held)
            for (uint32_t i = 0; i < holds; ++i) text += "hold " + tag + "\n";
        for (const FileStore::Extent &e : file.extents) {
            if (e.tag.empty()) {
                text += "hole " + std::to_string(e.offset) + " " + std::to_string(e.length) + "\n";
                continue;
            }
            text += "extent " + std::to_string(e.offset) + " " + std::to_string(e.length) + " " + e.tag + " " +
                    std::to_string(e.tag_offset) + "\n";
        }
    }
    // The last line is how a complete manifest is known: parse_manifest reports one without it as
    // cut short, even when each line up to there is good.
    return text + "end\n";
}

bool parse_manifest(const std::string &text, std::vector<ManifestFile> &files, std::string &problem) {
    files.clear();
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kReplicaManifestHeader) {
        problem = "no manifest header";
        return false;
    }
    size_t number = 1;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        const std::string where = "line " + std::to_string(number);
        if (kind == "end") {
            std::string rest;
            if (fields >> rest || std::getline(in, rest)) {
                problem = where + ": text after the end";
                return false;
            }
            return true;
        }
        if (kind == "file") {
            ManifestFile file;
            std::string escaped;
            // The path is checked after it is unescaped, so that an escaped form of ".." or of a
            // NUL byte is caught too. adopt_replica_manifest appends this path to the share's
            // directory, and the check is what keeps it inside.
            if (!(fields >> file.size >> escaped) || !replica_unescape(escaped, file.path) ||
                !replica_safe_path(file.path)) {
                problem = where + ": bad file line";
                return false;
            }
            files.push_back(std::move(file));
        } else if (kind == "hold" && !files.empty()) {
            std::string tag;
            if (!(fields >> tag) || replica_tag_bytes(tag).empty()) {
                problem = where + ": bad hold line";
                return false;
            }
            ++files.back().held[replica_upper(tag)];
        } else if (kind == "extent" && !files.empty()) {
            FileStore::Extent e{};
            const bool read = static_cast<bool>(fields >> e.offset >> e.length >> e.tag >> e.tag_offset);
            e.tag = replica_upper(e.tag);
            // The tag is upper-cased first because the keys of `held` are. An extent of a tag the
            // file does not hold is refused: no reference would keep the data it points to in the
            // store.
            if (!read || replica_tag_bytes(e.tag).empty() || e.length == 0 || files.back().held.count(e.tag) == 0) {
                problem = where + ": bad extent line";
                return false;
            }
            files.back().extents.push_back(e);
        } else if (kind == "hole" && !files.empty()) {
            FileStore::Extent e{};
            if (!(fields >> e.offset >> e.length) || e.length == 0) {
                problem = where + ": bad hole line";
                return false;
            }
            // A hole is stored as an extent with an empty tag, the same mark manifest_text looks
            // for when it writes one.
            files.back().extents.push_back(e);
        } else {
            problem = where + ": unknown line";
            return false;
        }
    }
    problem = "the manifest was cut short";
    return false;
}

ReplicationSummary replicate_appliance(const std::string &directory, const Config &config,
                                       const std::string &source_address, const std::string &target_address) {
    if (config.store_password_sha_aes.empty()) throw std::runtime_error("replication needs store_password_sha_aes");
    std::error_code error;
    // The source store is later given the manifest's path by name, so it has to be absolute: a
    // relative one would depend on the working directory of whoever opens it.
    const std::string root = std::filesystem::canonical(directory, error).string();
    if (error) throw std::runtime_error("no appliance directory " + directory + ": " + error.message());
    ReplicationSummary summary;

    // 1. The manifest of the committed files, in the source's file area.
    const std::string share_root = root + "/" + kSharesDirectoryName + "/" + config.share;
    FileStore files(share_root, root);
    // The files are collected before the source's BLOBs are listed. A file committed in between
    // adds BLOBs to the listing that no manifest line names yet; in the other order the manifest
    // could name tags that were never looked at for pushing.
    const std::vector<ManifestFile> committed = collect_committed_files(share_root, files);
    summary.files = committed.size();
    const std::string manifest = root + "/" + kStoreFilesDirectoryName + "/" + kReplicaManifestName;
    replica_write_file(manifest, manifest_text(committed));

    dun_credential_t *credential = nullptr;
    replica_check(dun_credential_create_from_strings("SHA-None", config.store_password_sha_aes.c_str(), &credential),
                  "the store credential");
    // Declared before the two sessions, so it is destroyed after them: both keep a pointer to the
    // credential in their connect info until their destructors run.
    std::unique_ptr<dun_credential_t, void (*)(dun_credential_t *)> credential_owner(credential,
                                                                                    dun_credential_destroy);
    ReplicaStoreSession source(source_address, credential, "source");
    ReplicaStoreSession target(target_address, credential, "target");
    const std::vector<ReplicaBlob> blobs = replica_list_blobs(source.transaction());
    summary.blobs = blobs.size();
    replica_check(dun_trans_remote_connect(source.transaction(), kReplicaVirtualServer, target_address.c_str(), 1062,
                                           credential, "DNP4", nullptr, nullptr, nullptr),
                  "the source connecting to the target");
    replica_check(dun_trans_open_remote_session(source.transaction()), "the source's session on the target");

    // 2. The references B lacks, pushed one by one (the listing comes first: a connection in a
    // remote session lists nothing).
    for (const ReplicaBlob &blob : blobs) {
        dun_query_blob_result_t held;
        replica_check(dun_handle_query_blob(target.session(), nullptr, blob.tag.data(), blob.tag.size(), &held),
                      "querying the target");
        // The push loop makes up the difference with one push per missing reference: with 3 at the
        // source and 1 on the target, `missing` runs 2, 1 and two pushes follow. What the target
        // already has is not sent again, so a run that was cut short can be repeated and goes on
        // where it stopped.
        if (held.reference_count >= blob.references) continue;
        ++summary.blobs_pushed;
        for (uint32_t missing = blob.references - held.reference_count; missing > 0; --missing) {
            trm_observe_t *observer = nullptr;
            replica_check(trm_observe_create(&observer), "an observer");
            errstack_t *pushed =
                dun_trans_replicate_blob(source.transaction(), 0, blob.tag.data(), blob.tag.size(), nullptr, observer);
            // The observer is read and destroyed before `pushed` is checked, since the check
            // throws. Bytes are added for successful pushes and the push is counted after the
            // check.
            if (pushed == nullptr) summary.bytes_sent += replica_observed_count(observer, "Actual Tx (bytes)");
            trm_observe_destroy(observer);
            const std::string tag_text =
                replica_hex(reinterpret_cast<const uint8_t *>(blob.tag.data()), blob.tag.size());
            replica_check(pushed, "pushing " + tag_text);
            ++summary.pushes;
        }
    }

    // 3. The manifest, file to file.
    dun_replicate_file_t from;
    // Sent after the references, so that when the target reads the manifest the BLOBs it names
    // have been pushed. The source file is named by its full path, the target by the bare name
    // under which adopt_replica_manifest looks in its own store files directory.
    from.name = manifest;
    dun_replicate_file_t to;
    to.name = kReplicaManifestName;
    to.sync = true;
    dun_replicate_v2_options_t options;
    replica_check(dun_trans_replicate_blob_v2(source.transaction(), DUN_REPLICATE_TYPE_FILE, &from,
                                              DUN_REPLICATE_TYPE_FILE, &to, &options, nullptr, nullptr),
                  "sending the manifest");
    replica_check(dun_trans_close_remote_session(source.transaction()), "ending the source's session on the target");
    replica_check(dun_trans_remote_disconnect(source.transaction()), "the source disconnecting from the target");

    // 4. The target adopts what was sent.
    summary.adoption = replica_request_adoption(target.client());
    return summary;
}

namespace {

std::mutex g_adoption_mutex;

// Whether the appliance's map and share file are what the manifest says of the file.
bool replica_is_current(ApplianceServices &appliance, const std::string &host_path, const ManifestFile &file) {
    struct stat st {};
    // lstat keeps a symbolic link at this path from passing for the file it points to. The cheap
    // size test comes before the maps are read.
    if (::lstat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != file.size)
        return false;
    std::map<std::string, uint32_t> held;
    for (const auto &[tag, holds] : file.held) held[replica_upper(tag)] += holds;
    if (appliance.files().holds_of(host_path) != held) return false;
    const std::vector<FileStore::Extent> extents = appliance.files().extents_of(host_path);
    // Extents are compared position by position, so the same extents in another order count as
    // different and the file is adopted anew.
    if (extents.size() != file.extents.size()) return false;
    for (size_t i = 0; i < extents.size(); ++i) {
        const FileStore::Extent &have = extents[i];
        const FileStore::Extent &want = file.extents[i];
        if (have.offset != want.offset || have.length != want.length || have.tag != replica_upper(want.tag) ||
            have.tag_offset != want.tag_offset) {
            return false;
        }
    }
    return true;
}

// The store's reference count of a tag (hexadecimal text); 0 for a BLOB that is partial,
// cancelled or absent.
errstack_t *replica_count(dun_session_handle_t *session, const std::string &tag, uint32_t *count) {
    const std::string bytes = replica_tag_bytes(tag);
    dun_query_blob_result_t result;
    if (errstack_t *failed = dun_handle_query_blob(session, nullptr, bytes.data(), bytes.size(), &result))
        return failed;
    // A partial or cancelled BLOB may still have a count, but its data cannot be relied on.
    // Reporting 0 makes the caller treat the tag as lacking, and files that hold it wait. On a
    // failed query `*count` is left as it was.
    const bool usable = (result.flags & (DUN_BLOB_FLAG_PARTIAL | DUN_BLOB_FLAG_CANCELLED)) == 0;
    *count = usable ? result.reference_count : 0;
    return nullptr;
}

// Brings the store's count of each tag an adoption touched to the holds that need it: what
// is short is added; of the references of `released` holds, those no hold needs go back.
errstack_t *replica_settle_counts(ApplianceServices &appliance, const std::map<std::string, uint64_t> &needed,
                                  const std::map<std::string, uint32_t> &released) {
    return appliance.store().with_pool_session([&](dun_session_handle_t *session) -> errstack_t * {
        // Stops at the first failure, with the tags before it already changed. Each count is read
        // from the store just before it is acted on and not taken from the earlier look for
        // present tags, as it may have moved since.
        for (const auto &[tag, need] : needed) {
            uint32_t count = 0;
            if (errstack_t *failed = replica_count(session, tag, &count)) return failed;
            const std::string bytes = replica_tag_bytes(tag);
            const auto gone = released.find(tag);
            // With a need of 5 and a count of 3, 2 references are added. With a count of 7, at
            // most 2 go back, and no more than the replaced maps held: 1 released gives back 1, 4
            // released give back 2. A surplus on a tag that no replaced map held is left alone,
            // because it is not this adoption's to give back.
            if (count < need) {
                dun_store_stream_options_t options;
                dun_store_stream_options_init(&options);
                dun_statistics_operation_t operation;
                dun_statistics_operation_initialise(&operation);
                const uint64_t add = need - count;
                if (errstack_t *failed = dun_handle_store_parsed_tag(session, nullptr, bytes.data(), bytes.size(), 0,
                                                                     &options, static_cast<uint32_t>(add), &operation))
                    return failed;
            } else if (count > need && gone != released.end()) {
                dun_delete_request_t request{};
                dun_blob_tag_initialise(&request.tag, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
                request.amount = static_cast<uint32_t>(std::min<uint64_t>(gone->second, count - need));
                request.wait = 1;
                if (errstack_t *failed = dun_handle_delete_blob(session, nullptr, &request, nullptr)) return failed;
            }
        }
        return nullptr;
    });
}

}  // namespace

AdoptionResult adopt_replica_manifest(ApplianceServices &appliance) {
    // Held for the whole adoption. Two at once could both read the same old maps and counts, and
    // then add or give back the same references twice.
    std::lock_guard<std::mutex> one_at_a_time(g_adoption_mutex);
    AdoptionResult result;
    const std::string path = appliance.directory() + "/" + kStoreFilesDirectoryName + "/" + kReplicaManifestName;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.problem = "no manifest";
        return result;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::vector<ManifestFile> manifest;
    std::string problem;
    // The whole manifest is parsed before anything is changed, so a refused one leaves the share
    // and the store as they were.
    if (!parse_manifest(text.str(), manifest, problem)) {
        appliance.log("replica manifest not adopted: %s\n", problem.c_str());
        result.problem = problem;
        return result;
    }
    result.files = manifest.size();
    // Which tags the store holds, each asked once.
    std::map<std::string, bool> present;
    errstack_t *error = appliance.store().with_pool_session([&](dun_session_handle_t *session) -> errstack_t * {
        for (const ManifestFile &file : manifest) {
            for (const auto &[tag, holds] : file.held) {
                const std::string upper = replica_upper(tag);
                // Files often share tags, and the store is asked once per tag. What is kept is
                // whether the count was above 0, not the count itself.
                if (present.count(upper) != 0) continue;
                uint32_t count = 0;
                if (errstack_t *failed = replica_count(session, upper, &count)) return failed;
                present[upper] = count != 0;
            }
        }
        return nullptr;
    });
    if (error != nullptr) {
        result.problem = replica_error_text(error);
        appliance.log("replica manifest not adopted: %s\n", result.problem.c_str());
        return result;
    }
    const std::string share_root = appliance.share_directory();
    // Filled in two steps: the file loop enters the touched tags, with the manifest's holds for
    // files left waiting, and the walk after it adds the holds of the files in the share. The sum
    // is what replica_settle_counts compares with the store's count.
    std::map<std::string, uint64_t> needed;          // tags touched, with the holds left waiting
    std::map<std::string, uint32_t> released;        // holds of replaced maps
    for (const ManifestFile &file : manifest) {
        const std::string host_path = share_root + "/" + file.path;
        const bool mapped = appliance.files().has_map(host_path);
        // A file without a map is adopted even if its size and contents seem to match, since the
        // holds that protect its data are not on record here.
        if (mapped && replica_is_current(appliance, host_path, file)) {
            ++result.current;
            continue;
        }
        // A file is taken whole or not at all: adopted with one tag missing, it would show a
        // length part of which could not be read. Every tag looked up here was entered in
        // `present` by the loop above, so the indexing adds no new entries.
        const auto lacking = std::find_if(file.held.begin(), file.held.end(), [&present](const auto &held) {
            return !present[replica_upper(held.first)];
        });
        if (lacking != file.held.end()) {
            appliance.log("replica of %s left for a later run: the store lacks %s\n", file.path.c_str(),
                          lacking->first.c_str());
            for (const auto &[tag, holds] : file.held) needed[replica_upper(tag)] += holds;
            continue;
        }
        std::map<std::string, uint32_t> old_holds;
        // The old holds are asked for only when there was a map to replace; they are the
        // references that may have to go back. A failure concerns this file alone: it is logged,
        // the rest go on, and the answer shows it by fewer current files than files in the
        // manifest.
        if (const int32_t status = appliance.files().adopt(host_path, file.size, file.held, file.extents,
                                                           mapped ? &old_holds : nullptr)) {
            appliance.log("replica of %s not adopted: status %d\n", file.path.c_str(), status);
            continue;
        }
        // Naming the key enters the tag with 0 if it is new and leaves a sum already there
        // untouched. No holds are added here, because the walk below reads them from the map just
        // adopted and would count them twice.
        for (const auto &[tag, holds] : file.held) needed[replica_upper(tag)];
        for (const auto &[tag, holds] : old_holds) {
            released[tag] += holds;
            // A tag that the new manifest has dropped must be entered as well: with no hold left
            // its need stays 0, and the released references can go back.
            needed[tag];
        }
        ++result.adopted;
        ++result.current;
    }
    // Every hold of every file here needs its reference, those of files still being written
    // included; the files left for a later run were counted above.
    if (!needed.empty()) {
        // The walk throws when a directory cannot be listed, and then no count is changed. The
        // exception becomes the answer's problem here, because this function also runs on the
        // adoption service's thread, where an exception that got out would end the process.
        try {
            for (const ManifestFile &file : replica_collect_files(share_root, appliance.files(), false)) {
                for (const auto &[tag, holds] : file.held) {
                    // Tags that this adoption did not touch are passed over, so their counts stay
                    // as they are.
                    auto it = needed.find(tag);
                    if (it != needed.end()) it->second += holds;
                }
            }
            error = replica_settle_counts(appliance, needed, released);
            if (error != nullptr) result.problem = "settling the reference counts: " + replica_error_text(error);
        } catch (const std::exception &e) {
            result.problem = e.what();
        }
        if (!result.problem.empty()) appliance.log("replica manifest: %s\n", result.problem.c_str());
    }
    appliance.log("replica manifest: %zu of %zu files adopted, %zu current\n", result.adopted, result.files,
                  result.current);
    return result;
}

void ReplicaAdoptionService::start(const std::string &path) {
    sockaddr_un address{};
    // The path and its terminating NUL must fit: where sun_path has 108 bytes, a path of 107 is
    // the longest accepted. The copy below takes size + 1 bytes and relies on this test.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("the adoption socket's path is too long: " + path);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The unlink above clears a socket file left by an earlier run, on which bind would fail. The
    // mode is set before listen, so no connection can be made while the file still has the default
    // permissions.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        // The reason is saved before stop(), whose close calls may overwrite errno.
        const std::string failure = std::strerror(errno);
        stop();
        throw std::runtime_error("cannot serve the adoption socket " + path + ": " + failure);
    }
    path_ = path;
    // Started last, once the listener and the pipe are open, because run() uses both without
    // checking them.
    thread_ = std::thread([this] { run(); });
}

void ReplicaAdoptionService::stop() {
    // Also reached from a failed start, when there is no thread and just the descriptors that were
    // opened need closing. The thread is joined before the listener is closed; otherwise it could
    // poll a descriptor number already reused elsewhere. run() looks at the pipe between
    // connections, so this waits for an answer in progress to finish.
    if (thread_.joinable()) {
        const char wake = 1;
        if (::write(wake_[1], &wake, 1) < 0) {
            // The thread still sees the pipe close below.
        }
        ::close(wake_[1]);
        // Marks the end as closed for the loop below: a second close could hit an unrelated
        // descriptor that has been given the same number.
        wake_[1] = -1;
        thread_.join();
    }
    for (int *fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

void ReplicaAdoptionService::run() {
    // A failed accept (no descriptor left, say) leaves the listening socket readable: the next
    // round waits a second for the stop alone rather than failing again at once.
    bool accept_failed = false;
    for (;;) {
        // The pipe has to stay first, since after a failed accept poll is told to look at one
        // entry and must still see a stop.
        pollfd waiting[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        const int ready = ::poll(waiting, accept_failed ? 1 : 2, accept_failed ? 1000 : -1);
        accept_failed = false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event counts, a hang-up too, so closing the pipe's write end is enough to end the
        // thread even if the wake byte was not written. It is tested before the listener, so a
        // stop wins over a waiting connection.
        if (waiting[0].revents != 0) return;
        // Also the way out of the one-second wait: the listener was not polled then, its revents
        // is still the 0 it was set to, and the next round polls both again.
        if ((waiting[1].revents & POLLIN) == 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // An interrupted call, or a connection that went away before it was accepted, leaves
            // nothing that would make the next poll fail at once, so those go on without the
            // pause.
            accept_failed = errno != EINTR && errno != EAGAIN && errno != ECONNABORTED;
            continue;
        }
        // Connections are answered one after another on this thread; others wait in the listen
        // queue meanwhile.
        answer(connection);
        ::close(connection);
    }
}

// One request line, read within a minute; anything but "adopt" gets no answer.
void ReplicaAdoptionService::answer(int connection) {
    std::string line;
    char c = 0;
    // Reading byte by byte stops exactly at the newline. A request that reaches 64 characters
    // without one leaves the loop, cannot equal "adopt" and is refused, so a long line costs no
    // more memory than that. End of input before the newline returns without an answer.
    while (line.size() < 64) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 60000) <= 0 || ::read(connection, &c, 1) != 1) return;
        if (c == '\n') break;
        line += c;
    }
    if (line != "adopt") {
        appliance_.log("adoption socket: request \"%s\" refused\n", line.substr(0, 64).c_str());
        return;
    }
    // The adoption runs to its end before anything is written, so the peer waits that long. The
    // newline added here is what replica_request_adoption needs to take the answer as complete. If
    // the peer has gone, the adoption stands and the lost answer is just logged.
    if (!replica_write_all(connection, adopt_replica_manifest(appliance_).text() + "\n"))
        appliance_.log("adoption socket: the answer could not be sent: %s\n", std::strerror(errno));
}

}  // namespace appliance
