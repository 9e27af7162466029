// The agent's shared small functions.
#include "lib/agentcore/kxagent_util.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/date.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/nt/ntsysutl.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/tavo/kesto_names.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/nt/ntident.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"
#include "platform/filereplace.h"

namespace {

const char k_util_class[] = "KXAgent_Util";
// The characters trim takes off. keeps_in_line relies on the same set through trim, so a character
// added here also changes which VOB tags and storages check_named accepts.
const char k_blanks[] = " \t\r\n";

std::mutex g_timestamp_mutex;
// The last time unique_timestamp_at gave out, guarded by g_timestamp_mutex. It can run ahead of
// the clock when several times are asked for within one microsecond.
struct timeval g_last_timestamp = {0, 0};

// The registry is read once per process: a setting changed later is not seen before the next
// start.
std::once_flag g_case_once;
bool g_case_sensitive = false;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The cast to unsigned char matters: tolower is undefined for a negative value, which a byte above
// 127 is where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool ends_with_nocase(std::string_view text, std::string_view tail) {
    if (text.size() < tail.size()) return false;
    std::string_view end = text.substr(text.size() - tail.size());
    for (size_t i = 0; i < tail.size(); ++i)
        if (lower(end[i]) != lower(tail[i])) return false;
    return true;
}

// Position of needle in text at or after from, ignoring case; npos when absent.
size_t find_nocase(std::string_view text, std::string_view needle, size_t from) {
    // An empty needle counts as absent, unlike std::string::find. A from past the end is allowed:
    // the loop below then does not run.
    if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// A colon is a name character, so "ns:password" is read as one name and names_secret takes the
// prefix off.
bool is_name_char(char c) {
    return !(c == '>' || c == '/' || c == '=' || c == '<' || std::isspace(static_cast<unsigned char>(c)));
}

// A name whose local part (after any prefix) ends in "password" names a secret.
bool names_secret(std::string_view name) {
    // The last colon counts: "ns:oldPassword" gives "oldPassword", a secret, while "password:hint"
    // gives "hint", which is none.
    size_t colon = name.rfind(':');
    std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    return ends_with_nocase(local, "password");
}

// The mask has one length whatever the value's, so that the output does not tell how long the
// secret was.
const char k_mask[] = "********";

// Header lines whose values are credentials. The session's cookies stand
// for the password until they expire: "cookie:" also masks "set-cookie:".
const char* const k_secret_headers[] = {
    "x-vemrax-login-credentials:",
    "proxy-authorization:",
    "authorization:",
    "cookie:",
};

// Masks the values of secret header lines in place.
void mask_headers(std::string& text) {
    // One pass over the text per header name. Names are found anywhere and in any case, and a
    // value runs from the colon to the line end, so the blank after the colon goes too: "Cookie:
    // a=b" becomes "Cookie:********".
    for (const char* header : k_secret_headers) {
        std::string_view name(header);
        size_t pos = 0;
        while ((pos = find_nocase(text, name, pos)) != std::string::npos) {
            // "proxy-authorization:" also holds "authorization:"; the value
            // is masked either way.
            size_t start = pos + name.size();
            size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos) end = text.size();
            // An empty value stays empty, and one that is already the mask is left alone, as when
            // "authorization:" is found again inside a masked "proxy-authorization:" line.
            if (end > start && text.compare(start, end - start, k_mask) != 0) text.replace(start, end - start, k_mask);
            // The search goes on from the start of the value, not from end, which no longer fits
            // once the replacement has changed the text's length.
            pos = start;
        }
    }
}

// Masks the contents and the secret attribute values of secret elements.
std::string mask_elements(std::string_view in) {
    // One scan from left to right, with i at the first byte not yet handled. What is not masked is
    // copied byte for byte, blanks and broken markup included, so a text without secrets comes out
    // as it went in.
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        size_t lt = in.find('<', i);
        if (lt == std::string_view::npos) {
            out.append(in.substr(i));
            break;
        }
        out.append(in.substr(i, lt - i));
        size_t p = lt + 1;
        // End tags, processing instructions and declarations are not parsed: the "<" is written,
        // and the next turn copies the rest as plain text up to the following "<".
        if (p < in.size() && (in[p] == '/' || in[p] == '?' || in[p] == '!')) {
            out.push_back('<');
            i = p;
            continue;
        }
        size_t name_end = p;
        while (name_end < in.size() && is_name_char(in[name_end])) ++name_end;
        std::string_view name = in.substr(p, name_end - p);
        out.append(in.substr(lt, name_end - lt));
        // The rest of the start tag: attributes, with secret values masked.
        size_t q = name_end;
        bool closed = false, empty_elem = false;
        while (q < in.size()) {
            char c = in[q];
            if (c == '>') {
                out.push_back(c);
                ++q;
                closed = true;
                // q is already past the ">", so q - 2 is the character before it. An element such
                // as "<password/>" has no contents, and looking for its end tag would mask text
                // that belongs to others.
                empty_elem = q >= 2 && in[q - 2] == '/';
                break;
            }
            // closed stays false, so no contents are masked for this name, and the outer loop
            // starts again at this "<".
            if (c == '<') break;  // not a tag after all
            if (is_name_char(c)) {
                size_t a = q;
                while (q < in.size() && is_name_char(in[q])) ++q;
                std::string_view attr = in.substr(a, q - a);
                out.append(attr);
                // r looks ahead over blanks for the "=". When there is none, q stays where it is
                // and the blanks are copied by the loop as ordinary characters.
                size_t r = q;
                while (r < in.size() && std::isspace(static_cast<unsigned char>(in[r]))) ++r;
                if (r < in.size() && in[r] == '=') {
                    ++r;
                    while (r < in.size() && std::isspace(static_cast<unsigned char>(in[r]))) ++r;
                    out.append(in.substr(q, r - q));
                    q = r;
                    if (q < in.size() && (in[q] == '"' || in[q] == '\'')) {
                        char quote = in[q];
                        size_t close = in.find(quote, q + 1);
                        // A value holds no "<": one that seems to is no tag,
                        // and what follows is read as markup again.
                        size_t lt_in_value = in.find('<', q + 1);
                        // A missing "<" is npos, the largest value, so the comparison is then
                        // false. Broken means that there is no closing quote, or that a "<" comes
                        // before it.
                        bool broken = close == std::string_view::npos || lt_in_value < close;
                        // A broken value ends at the "<" or at the end of the text, then moves
                        // back over line ends. For password="abc and a line feed, with nothing
                        // after, the abc is masked and the line feed is still copied.
                        size_t stop = broken ? std::min(lt_in_value, in.size()) : close;
                        while (broken && stop > q + 1 && (in[stop - 1] == '\n' || in[stop - 1] == '\r')) --stop;
                        out.push_back(quote);
                        // The mask is written for an empty value as well: password="" becomes
                        // password="********".
                        if (names_secret(attr))
                            out.append(k_mask);
                        else
                            out.append(in.substr(q + 1, stop - q - 1));
                        // No closing quote is written, since the text had none here. The break
                        // leaves the tag loop with closed still false, and scanning goes on at
                        // stop.
                        if (broken) {
                            q = stop;
                            break;
                        }
                        out.push_back(quote);
                        q = close + 1;
                    }
                }
                continue;
            }
            out.push_back(c);
            ++q;
        }
        i = q;
        // Only a complete start tag of a secret name goes on to the masking of contents. After any
        // other tag the scan continues inside the element, so secrets nested in it are still
        // found.
        if (!closed || empty_elem || name.empty() || !names_secret(name)) continue;
        // The element's contents up to its end tag; all of the rest when the
        // text was cut before it.
        std::string end_tag = "</" + std::string(name);
        // The end tag is sought with the name spelled exactly as in the start tag, prefix and case
        // included. Everything before it is masked as one value, child elements too.
        size_t end = in.find(end_tag, i);
        while (end != std::string_view::npos) {
            size_t after = end + end_tag.size();
            // "</password" also begins "</passwordHint>": the match counts only when no name
            // character follows. A text cut right after the name counts as the end tag.
            if (after >= in.size() || !is_name_char(in[after])) break;
            end = in.find(end_tag, end + 1);
        }
        if (end == std::string_view::npos) {
            // Cut before its end tag: masked to the end, but a final line
            // end stays so that the line keeps its shape.
            end = in.size();
            while (end > i && (in[end - 1] == '\n' || in[end - 1] == '\r')) --end;
        }
        // Empty contents get no mask. The end tag itself is left for the outer loop, which copies
        // it.
        if (end > i) out.append(k_mask);
        i = end;
    }
    return out;
}

}  // namespace

// Narrows a library status to the agent's own: 0 stays 0, the two not-found statuses become
// KXA_ST_NOT_FOUND, and everything else is KXA_ST_FAILURE, so the exact cause is lost to the
// caller.
tbs_status_t KXAgent_Util::map_status(tbs_status_t status) {
    if (status == 0) return 0;
    if (status == TBS_ST_NOT_FOUND || status == TBS_ST_ENOENT) return KXA_ST_NOT_FOUND;
    return KXA_ST_FAILURE;
}

std::string KXAgent_Util::error_text(unsigned long code) {
    char buf[512];
    return nt_error_text(code, 0, sizeof buf, buf);
}

const char* KXAgent_Util::bool_text(bool value) { return value ? "true" : "false"; }

// buf must hold KXA_ID_TEXT_SIZE bytes and is also the return value, so the call can stand among
// printf arguments. Two such calls in one statement need two buffers.
char* KXAgent_Util::dbid_to_text(const tbs_uuid_t* replica, uint32_t dbid, char* buf) {
    char dstr[TBS_UUID_DSTR_SIZE];
    snprintf(buf, KXA_ID_TEXT_SIZE, "%lu@replicauuid:%s", static_cast<unsigned long>(dbid),
             tbs_uuid_to_dstr(replica, dstr));
    return buf;
}

char* KXAgent_Util::oid_to_text(const tbs_uuid_t* replica, const tbs_oid_t* oid, char* buf) {
    // Each id needs its own buffer, because both texts must still be there when snprintf reads
    // them.
    char oid_text[TBS_UUID_STR_SIZE];
    char uuid_text[TBS_UUID_STR_SIZE];
    snprintf(buf, KXA_ID_TEXT_SIZE, "oid:%s@replicauuid:%s", tbs_oid_to_str(oid, oid_text),
             tbs_uuid_to_str(replica, uuid_text));
    return buf;
}

char* KXAgent_Util::uuid_to_dstr(const tbs_uuid_t* uuid, char* buf) { return tbs_uuid_to_dstr(uuid, buf); }

namespace {

// The low 8 bits of the number at p as "%u" reads it (blanks, a sign,
// digits), moving p past it; false when no number stands there. The bits are
// kept as the digits come, so no length of number overflows.
bool low_byte(const char*& p, uint8_t* out) {
    // Works on a copy of p, so that a failure leaves both p and *out unchanged.
    const char* q = p;
    while (isspace(static_cast<unsigned char>(*q))) ++q;
    const bool negative = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    if (*q < '0' || *q > '9') return false;
    unsigned v = 0;
    // Masking at each digit is exact, because the low 8 bits of v * 10 + d depend only on the low
    // 8 bits of v. "300" goes 3, 30, 300 & 0xff = 44; "-1" ends as 0x100 - 1 = 255.
    for (; *q >= '0' && *q <= '9'; ++q) v = (v * 10 + static_cast<unsigned>(*q - '0')) & 0xff;
    *out = static_cast<uint8_t>(negative ? 0x100 - v : v);
    p = q;
    return true;
}

}  // namespace

// Fills addr as far as the text can be read and leaves the rest 0: "10.1" gives 10, 1, 0, 0, and
// so does "10.1.x". A null text gives four zeros, and text after the fourth number is ignored.
void KXAgent_Util::parse_ip(const char* text, uint8_t addr[4]) {
    for (int i = 0; i < 4; ++i) addr[i] = 0;
    const char* p = text != nullptr ? text : "";
    for (int i = 0; i < 4; ++i) {
        // The dot is checked and passed before every number but the first. At the end of the text
        // p steps past the terminator, but the function returns at once and does not read there.
        if ((i > 0 && *p++ != '.') || !low_byte(p, &addr[i])) return;
    }
}

bool KXAgent_Util::is_case_sensitive() {
    std::call_once(g_case_once, [] {
        uint32_t ciflag = 1;
        uint32_t size = sizeof(ciflag);
        // A value that cannot be read counts as 1, so names are case sensitive only where a 0 is
        // really stored.
        if (ntregy_get_tavo_param(NTREGY_TAVO_CIFLAG, &ciflag, &size, nullptr) != 0) ciflag = 1;
        g_case_sensitive = ciflag == 0;
    });
    return g_case_sensitive;
}

// Gives out strictly rising times, whatever the thread and even if the clock stands still or goes
// back: a now that is not later than the last one gives the last plus one microsecond. With 10 s
// 999999 us given last, the same now gives 11 s 0 us.
void KXAgent_Util::unique_timestamp_at(const struct timeval& now, struct timeval* out) {
    std::lock_guard<std::mutex> hold(g_timestamp_mutex);
    bool later = now.tv_sec > g_last_timestamp.tv_sec ||
                 (now.tv_sec == g_last_timestamp.tv_sec && now.tv_usec > g_last_timestamp.tv_usec);
    if (later) {
        g_last_timestamp = now;
    } else if (++g_last_timestamp.tv_usec > 999999) {
        g_last_timestamp.tv_usec = 0;
        ++g_last_timestamp.tv_sec;
    }
    *out = g_last_timestamp;
}

// The clock is read before the lock is taken, so threads may arrive out of order. The comparison
// under the lock still makes each result unique.
void KXAgent_Util::unique_timestamp(struct timeval* out) {
    struct timeval now;
    date_get_timeval(&now);
    unique_timestamp_at(now, out);
}

// Length decides before content, and the longer text sorts first: ("aa", "b") gives -1 and ("b",
// "aa") gives 1. This is not dictionary order; 0 means equal but for case.
int KXAgent_Util::compare_nocase(std::string_view a, std::string_view b) {
    if (b.size() < a.size()) return -1;
    if (b.size() > a.size()) return 1;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char ca = static_cast<unsigned char>(lower(a[i]));
        unsigned char cb = static_cast<unsigned char>(lower(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

// Digits only: an empty text, a sign or a blank is refused. The length is not limited, so a text
// that passes may still not fit an integer type.
bool KXAgent_Util::is_number(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Compares whole components, split at "/" only and with case: "/a/bc" has "bc" but not "b".
bool KXAgent_Util::has_component(std::string_view path, std::string_view name) {
    size_t start = 0;
    // The test is <= so that the empty component after a final slash is also looked at. With end
    // at path.size(), start becomes size + 1 and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == name) return true;
        start = end + 1;
    }
    return false;
}

tbs_status_t KXAgent_Util::is_dir_empty(const std::string& dir, bool* empty) {
    fileutl_dir_t* handle = fileutl_opendir(dir.c_str());
    // On this return *empty is not set, so the caller must look at the status first.
    if (handle == nullptr) return KXA_ST_DIR_OPEN;
    bool none = true;
    fileutl_dirent_t entry;
    fileutl_dirent_t* result = nullptr;
    while (fileutl_readdir_r(handle, 0, &entry, &result) == 0 && result != nullptr) {
        // These two entries stand in every directory and do not count. The first other entry
        // settles the answer, and the loop stops there.
        if (strcmp(result->d_name, ".") != 0 && strcmp(result->d_name, "..") != 0) {
            none = false;
            break;
        }
    }
    fileutl_closedir(handle);
    *empty = none;
    return 0;
}

bool KXAgent_Util::has_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

bool KXAgent_Util::has_no_separator(std::string_view text) { return !has_separator(text); }

// The words are matched exactly, case included. For an unknown word *treatment keeps what it held.
bool KXAgent_Util::parse_hijack_treatment(std::string_view word, int* treatment) {
    if (word == "keep")
        *treatment = KXA_HIJACK_KEEP;
    else if (word == "overwrite")
        *treatment = KXA_HIJACK_OVERWRITE;
    else if (word == "rename")
        *treatment = KXA_HIJACK_RENAME;
    else
        return false;
    return true;
}

// Only the exact text "true", as bool_text writes it, is true. "TRUE", "1" and " true" all give
// false.
bool KXAgent_Util::string_to_bool(std::string_view text) { return text == "true"; }

void KXAgent_Util::to_forward_slashes(std::string& text) {
    for (char& c : text)
        if (c == '\\') c = '/';
}

// Compares text only: the two kinds of slash are equal, but case, a final slash and doubled
// slashes all make a difference. The file system is not asked.
bool KXAgent_Util::paths_equal(const std::string& a, const std::string& b) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_util_class, "paths_equal");
    trace.print(4, "Comparing %s and %s", a.c_str(), b.c_str());
    std::string fa = a, fb = b;
    to_forward_slashes(fa);
    to_forward_slashes(fb);
    return fa == fb;
}

// True when a line-based file gives the text back unchanged: no line end or NUL inside and no
// blanks at the ends. The length 3 is needed because the literal holds a NUL. An empty text
// passes, so check_named tests for that itself.
bool KXAgent_Util::keeps_in_line(std::string_view text) {
    // The readers' own trim says what they would take off.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
           trim(text).size() == text.size();
}

tbs_status_t KXAgent_Util::check_named(std::string_view text, kxa_named_t what) {
    // A VOB is mounted in the driver before it is recorded, and remounted at
    // every start from its line of ".mounted_vobs": a tag or storage that the
    // line cannot give back as it was would stay mounted and unrecorded, or
    // come back as another and be mounted a second time.
    auto recordable = [text](tbs_status_t status, bool more) {
        // A status from the first check is passed on as it is; only a text that passed it can
        // become TBS_ST_EINVAL here. more is a further reason to refuse, particular to the kind of
        // name.
        return status == 0 && (more || !keeps_in_line(text)) ? TBS_ST_EINVAL : status;
    };
    switch (what) {
    case kxa_named_t::name: return kesto_check_name(text);
    case kxa_named_t::path: return kesto_check_path(text);
    case kxa_named_t::absolute_path:
    case kxa_named_t::sought_tag:
    case kxa_named_t::sought_scope: return kesto_check_absolute_path(text);
    case kxa_named_t::scope: return kesto_check_place(text);
    // The tag ends at the line's first "=".
    case kxa_named_t::vob_tag: return recordable(kesto_check_place(text), text.find('=') != std::string_view::npos);
    // An empty field is no record.
    case kxa_named_t::vob_storage: return recordable(kesto_check_path(text), text.empty());
    }
    // Reached only by a value that is none of the enumerators. The switch has no default.
    return TBS_ST_EINVAL;
}

// Chooses one of four message forms: bad or too_long is the index, and file says whether a file
// name leads the arguments. The message at each index must take its arguments in just this order.
std::string KXAgent_Util::refusal(tbs_status_t status, std::string_view text, int bad, int too_long, const char* file) {
    std::string shown;
    // The text is handed on with c_str(), so a NUL in it would cut the message short. It is shown
    // as a backslash and a 0 instead.
    for (char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    const imsg_msg_table_t* table = _kxa_lib_lib_msg_table_adr();
    // Converted to int because a variadic argument must have exactly the type its format names.
    const int max = static_cast<int>(KESTO_NAME_MAX);
    // Any status but TBS_ST_ENAMETOOLONG takes the bad message.
    const bool too_long_name = status == TBS_ST_ENAMETOOLONG;
    std::string out;
    if (file != nullptr) {
        return too_long_name ? format(out, table, too_long, file, shown.c_str(), max)
                             : format(out, table, bad, file, shown.c_str());
    }
    return too_long_name ? format(out, table, too_long, shown.c_str(), max) : format(out, table, bad, shown.c_str());
}

// Messages are made in a buffer on the stack when they fit, as nearly all do,
// and only a longer one in a string of its own size: a buffer of the largest
// size, zeroed for every message, made each log line cost 150 KB of writes.
std::string& KXAgent_Util::format(std::string& out, const imsg_msg_table_t* table, int index, ...) {
    char small[1024];
    va_list args;
    va_list again;
    va_start(args, index);
    // The first formatting uses up args, and a second needs a list of its own. again must be ended
    // on every path, hence the single exit.
    va_copy(again, args);
    const int need = imsg_vsnprintf_msg(small, sizeof small, table, index, args);
    va_end(args);
    if (need < 0) {
        out = "Internal error: could not load message " + std::to_string(index);
    } else if (static_cast<size_t>(need) > KXA_FORMAT_BUF_SIZE - 1) {
        // A table message over the limit is replaced by this text as a whole, whereas the printf
        // overload below cuts its output at the same length.
        out = "Internal error: message " + std::to_string(index) + " is too long";
    } else if (static_cast<size_t>(need) < sizeof small) {
        // need does not count the terminator: 1023 characters still fit in small, 1024 take the
        // second pass.
        out.assign(small, static_cast<size_t>(need));
    } else {
        out.resize(static_cast<size_t>(need));
        // The size passed is one more than the string's, for the terminator, which lands on the
        // string's own. No argument may point into out, since the arguments are read again after
        // out was resized.
        imsg_vsnprintf_msg(out.data(), out.size() + 1, table, index, again);
    }
    va_end(again);
    return out;
}

std::string& KXAgent_Util::format(std::string& out, const char* fmt, ...) {
    char small[1024];
    va_list args;
    va_list again;
    va_start(args, fmt);
    va_copy(again, args);
    const int need = strutl_vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (need < 0) {
        // A formatting error leaves an empty string, not what out held before.
        out.clear();
    } else if (static_cast<size_t>(need) < sizeof small) {
        out.assign(small, static_cast<size_t>(need));
    } else {
        // Cut where the buffer of the largest size cut it.
        out.resize(std::min(static_cast<size_t>(need), KXA_FORMAT_BUF_SIZE - 1));
        // After a cut, out.size() + 1 is less than the message needs, and the formatter stops at
        // that bound. As in the table overload, arguments must not point into out.
        strutl_vsnprintf(out.data(), out.size() + 1, fmt, again);
    }
    va_end(again);
    return out;
}

std::string KXAgent_Util::get_user_name() {
    return std::string(sysutl_usid_to_user(credutl_getusid(), SYSUTL_NAME_CONTEXT, nullptr));
}

std::string KXAgent_Util::get_user_short_name() {
    return std::string(sysutl_usid_to_user(credutl_getusid(), SYSUTL_NAME_SHORT_PLUS, nullptr));
}

std::string KXAgent_Util::get_user_home() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_util_class, "get_user_home");
    // On Linux the user's home is $HOME; the account's directory stands in
    // only when it is unset.
    char home[1024];
    const char* found = nt_getenv("HOME", home, sizeof(home), nullptr);
    // An empty HOME is treated like an unset one.
    if (found == nullptr || found[0] == '\0') found = nt_get_home_dir(home, sizeof(home));
    if (found != nullptr && found[0] != '\0') {
        trace.print(4, "Got my home = %s", found);
    } else {
        trace.print(4, "Can't find my home");
        // home has no initial value, so it is emptied here to make the result an empty string when
        // neither source gave a directory.
        home[0] = '\0';
    }
    trace.print(4, "Returning home = %s", home);
    return std::string(home);
}

std::string KXAgent_Util::trim(std::string_view text) {
    size_t first = text.find_first_not_of(k_blanks);
    // Covers both an empty text and one of blanks only. Past this point a last non-blank character
    // is sure to exist.
    if (first == std::string_view::npos) return std::string();
    size_t last = text.find_last_not_of(k_blanks);
    return std::string(text.substr(first, last - first + 1));
}

void KXAgent_Util::trim_in_place(std::string& text) { text = trim(text); }

// Cuts at the last slash and returns forward slashes: "/a/b" gives "/a", and "a/" gives "a". Both
// "/a" and "a" give an empty string, which find_in_ancestors takes as the end of its climb.
std::string KXAgent_Util::parent_path(std::string_view path) {
    std::string copy(path);
    to_forward_slashes(copy);
    size_t slash = copy.rfind('/');
    if (slash == std::string::npos) return std::string();
    return copy.substr(0, slash);
}

// Returns what lies between the "//" and the last slash: "//srv/a/b" has start 2 and last 7 and
// gives "srv/a".
std::string KXAgent_Util::server_from_url(std::string_view url) {
    size_t start = url.find("//");
    start = start == std::string_view::npos ? 0 : start + 2;
    size_t last = url.rfind('/');
    // In "//srv" the last slash is part of the "//" itself (last 1, start 2), so everything after
    // it is returned.
    if (last == std::string_view::npos || last < start) return std::string(url.substr(start));
    return std::string(url.substr(start, last - start));
}

std::string KXAgent_Util::replace_all(std::string_view text, std::string_view search, std::string_view replacement) {
    std::string out(text);
    // An empty search text would be found at every position, so the text is returned unchanged.
    if (search.empty()) return out;
    size_t pos = 0;
    while ((pos = out.find(search, pos)) != std::string::npos) {
        out.replace(pos, search.size(), replacement);
        // Steps over the inserted text, so it is not searched again. Replacing "a" by "aa"
        // therefore ends.
        pos += replacement.size();
    }
    return out;
}

void KXAgent_Util::strip_crlf(std::string& text) {
    // Takes off one "\r\n" pair at most; a lone "\n" or "\r" stays.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
}

void KXAgent_Util::strip_trailing_slash(std::string& text) {
    // Takes off one slash at most, so "/" becomes empty and "a//" becomes "a/".
    if (!text.empty() && text.back() == '/') text.pop_back();
}

void KXAgent_Util::strip_leading_separators(std::string& text) {
    size_t n = 0;
    while (n < text.size() && is_sep(text[n])) ++n;
    text.erase(0, n);
}

// Tries start itself, then each parent: from "/a/b" it looks for "/a/b/<name>" and "/a/<name>",
// and stops when parent_path gives an empty string. Each step shortens dir, so the loop ends.
bool KXAgent_Util::find_in_ancestors(const std::string& name, const std::string& start) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_util_class, "find_in_ancestors");
    trace.print(5, "Looking for %s starting at %s", name.c_str(), start.c_str());
    std::string dir = start;
    to_forward_slashes(dir);
    for (;;) {
        std::string candidate = dir + "/" + name;
        trace.print(5, "Looking for %s", candidate.c_str());
        if (fileutl_exists(candidate.c_str())) {
            trace.print(5, "Found %s", candidate.c_str());
            return true;
        }
        dir = parent_path(dir);
        if (dir.empty()) return false;
    }
}

std::string KXAgent_Util::scope_to_string(const kesto_scope_t& scope) {
    char oid[TBS_UUID_STR_SIZE];
    char gn[16];
    snprintf(gn, sizeof(gn), "%u", scope.generation);
    std::string out = "scope oid =";
    out += tbs_uuid_to_str(&scope.scope_oid, oid);
    out += "; scope pn = \"";
    // strnlen keeps the read inside the array when the path fills it without a terminator.
    out.append(scope.path, strnlen(scope.path, sizeof(scope.path)));
    out += "\"; scope_gn = ";
    out += gn;
    return out;
}

// Only a blank or tab brings quotes. An empty text stays empty without them, and a double quote
// inside is written as it is.
std::string KXAgent_Util::quote_if_blank(std::string_view text) {
    if (text.find_first_of(" \t") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

std::string KXAgent_Util::sanitize_path(std::string_view path) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_util_class, "sanitize_path");
    std::string in(path);
    trace.print(4, "Sanitizing %s", in.c_str());
    std::string out;
    // pending stands for a slash that was read but not yet written. It is written only when a
    // component follows, so runs of slashes become one and final slashes drop out: "/a//./b/"
    // gives "/a/b".
    bool pending = false;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '/') {
            pending = true;  // a slash already pending absorbs this one
            continue;
        }
        // True at the start of a component, the only place where a "." can stand for the directory
        // itself. The dot in "a.b" is copied, and ".." is kept because its second character is no
        // slash.
        if (pending || i == 0) {
            if (c == '.') {
                // A final "." ends the path, and the slash before it is never written: "/a/."
                // gives "/a".
                if (i + 1 == in.size()) break;
                if (in[i + 1] == '/') {
                    while (i + 1 < in.size() && in[i + 1] == '/') ++i;
                    pending = true;
                    continue;
                }
            }
            if (pending) {
                out.push_back('/');
                pending = false;
            }
        }
        out.push_back(c);
    }
    trace.print(4, "Result %s", out.c_str());
    return out;
}

void KXAgent_Util::tokenize(std::string_view text, std::vector<std::string>& out, std::string_view delimiter) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_util_class, "tokenize");
    // text must not be a view of one of out's own strings, since they are destroyed here, before
    // the text is read.
    out.clear();
    std::string_view rest = text;
    // The delimiter is matched as a whole, not as a set of characters. An empty one would be found
    // at once every time and never end the loop, so the text then becomes a single token.
    if (!delimiter.empty()) {
        for (;;) {
            size_t loc = rest.find(delimiter);
            trace.print(4, "Looking for [%.*s] in [%.*s] - loc = %d", static_cast<int>(delimiter.size()),
                        delimiter.data(), static_cast<int>(rest.size()), rest.data(),
                        loc == std::string_view::npos ? -1 : static_cast<int>(loc));
            if (loc == std::string_view::npos) break;
            out.emplace_back(rest.substr(0, loc));
            trace.print(4, "Adding  [%s] ", out.back().c_str());
            rest.remove_prefix(loc + delimiter.size());
        }
    }
    // Empty tokens between delimiters are kept, but one after the last delimiter is not: "a,,b,"
    // gives "a", "" and "b".
    if (!rest.empty()) {
        out.emplace_back(rest);
        trace.print(4, "Adding  [%s] ", out.back().c_str());
    }
}

std::string KXAgent_Util::mask_secrets(std::string_view text) {
    // Most texts hold no secret: look before copying anything.
    bool element = find_nocase(text, "password", 0) != std::string_view::npos;
    // These words must cover every entry of k_secret_headers: a new header that holds none of them
    // would not be masked, because mask_headers would not be called.
    bool header = find_nocase(text, "credentials:", 0) != std::string_view::npos ||
                  find_nocase(text, "authorization:", 0) != std::string_view::npos ||
                  find_nocase(text, "cookie:", 0) != std::string_view::npos;
    if (!element && !header) return std::string(text);
    std::string out = element ? mask_elements(text) : std::string(text);
    // Works in place on the copy made above, so header lines are masked in the text that
    // mask_elements has already gone through.
    if (header) mask_headers(out);
    return out;
}

// ---- The view library table --------------------------------------------------

namespace {

// The texts this agent formats, at their indexes; the others are empty.
struct view_lib_table {
    // VIEW_LIB_UPDATE_STATUS sizes both arrays, so it must stay the highest index that the
    // constructor fills in.
    const char* texts[VIEW_LIB_UPDATE_STATUS + 1];
    int16_t numbers[VIEW_LIB_UPDATE_STATUS + 1];

    view_lib_table() {
        for (int i = 0; i <= VIEW_LIB_UPDATE_STATUS; ++i) {
            // Each index in range gets a valid, empty text, so a lookup of one that is not set
            // below does not meet a null pointer.
            texts[i] = "";
            numbers[i] = static_cast<int16_t>(i + 1);
        }
        texts[VIEW_LIB_UPDATE_PARAMETERS] = "Update session parameters:";
        texts[VIEW_LIB_UPDATE_ACTIONS] = "Actions taken to update the view:";
        texts[VIEW_LIB_UPDATE_STATUS] = "Update session status:";
    }
};

}  // namespace

const imsg_msg_table_t* _view_lib_msg_table_adr() {
    // Built on the first call, which the language makes thread-safe for local statics. table holds
    // pointers into data, so data has to be static as well and to come first.
    static const view_lib_table data;
    static const imsg_msg_table_t table = {
        "lib_kesto_agent", "view", 48, static_cast<int16_t>(VIEW_LIB_UPDATE_STATUS + 1), data.texts, data.numbers};
    return &table;
}

bool KXAgent_Util::replace_file(const std::string& path, std::string_view contents) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_util_class, "replace_file");
    const int error = file_replace(path.c_str(), contents.data(), contents.size(), 0666, 0);
    if (error != 0) {
        trace.print(4, "Could not replace %s: errno %d", path.c_str(), error);
        // file_replace gives the error back as its result. errno is set after the trace, whose own
        // calls could change it.
        errno = error;
        return false;
    }
    return true;
}

bool KXAgent_Util::remove_or_warn(const std::string& path) {
    // A file that is already gone is as good as removed and brings no warning.
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    // errno is kept before the warning is printed and put back afterwards, so on false the caller
    // still finds unlink's error in it.
    const int error = errno;
    imsg_print(IMSG_KIND_WARNING, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_UNLINK_FILE, path.c_str(), strerror(error));
    errno = error;
    return false;
}
