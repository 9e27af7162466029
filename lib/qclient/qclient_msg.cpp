// The remote client's message table, version line and shared readers.
#include "lib/qclient/qclient_msg.h"

#include "lib/ks/msg/imsg.h"

namespace {

// Supplies the client's message table, its version line and small text helpers for lengths,
// base64, uuids and oids. Callers pick a message by its index in this array and pass the values
// for its placeholders, as Get_VOBInfo::parse_vob_info does, so moving a text or changing its
// placeholders breaks those callers. The helpers keep no state between calls.
const char* const k_texts[] = {
    "Error \"%d\" (%s) setting option %d.\n",                                       // 0
    "Error executing request %d (%s).\n",                                           // 1
    "Authorization failure, check username and password.\n",                        // 2
    "Not found.\n",                                                                 // 3
    "Error adding form fields to POST request.\n",                                  // 4
    "VOB family oid not found for \"%s\".\n",                                       // 5
    "VOB replica oid not found for \"%s\".\n",                                      // 6
    "Invalid VOB OID %s.\n",                                                        // 7
    "VOB storage not found for \"%s\".\n",                                          // 8
    "Unable to complete RPC to WAN server.",                                        // 9
    "WAN RPC \"%s\" failed : WAN status code %d, status code %d, message \"%s\".",  // 10
    "Unable to establish new WAN session using cached credentials.\n",              // 11
    "Status code from RPC = %d",                                                    // 12
    "Error in SSL configuration = %d (%s).\n",                                      // 13
    "The reply ended before its status.\n",                                         // 14
    "The reply holds a part that cannot be read.\n",                                // 15
    "The status \"%s\" of the reply is not a number.\n",                            // 16
    // 17
    "The reply's part \"%s\" of %lld bytes is larger than the %lld bytes the agent holds of it.\n",
    // 18
    "The reply's \"%s\" parts hold more than the %lld bytes the agent holds of them.\n",
    // 19
    "The reply holds more than the %lld \"%s\" parts the agent holds.\n",
    // 20
    "A part's head in the reply runs past the %lld bytes the agent holds of it.\n",
};

// Runs parallel to k_texts, with 21 entries in each, so a new text needs a number at the same
// position. Index and number are not the same: index 7 goes with 8, index 8 with 13 and index 11
// with 17.
const int16_t k_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};

const char k_lib_name[] = "libqclient";
const char k_lib_version[] = "8.0.1.8";
const char k_lib_date[] = "Fri Oct 13 21:58:19 2017";

const char k_base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

IMSG_DEFINE_TABLE(_qclient_client_msg_table_adr, "client_lib", "qclient", 112, k_texts, k_numbers)

void remote_client_print_banner() { imsg_print_version_line(k_lib_name, k_lib_version, k_lib_date); }

// Accepts decimal digits alone: a sign, a space or an empty text gives false. The output is
// written only on success, so after a false result the caller's variable is unchanged.
bool qclient_parse_content_length(std::string_view text, int64_t* out) {
    if (text.empty()) return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        // Tested before multiplying, because signed overflow is undefined. With 922337203685477580
        // read so far, a next digit of 7 just reaches INT64_MAX and passes, while 8 is refused.
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

std::string qclient_base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
        // be sign-extended and overwrite the bits of its neighbours.
        uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                     static_cast<uint8_t>(bytes[i + 2]);
        out.push_back(k_base64[(v >> 18) & 63]);
        out.push_back(k_base64[(v >> 12) & 63]);
        out.push_back(k_base64[(v >> 6) & 63]);
        out.push_back(k_base64[v & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, placed at the top of the 24 bits with zeros below. The single
        // byte "A" (0x41) gives the indexes 16 and 16, so "QQ=="; "AB" gives 16, 20 and 8, so
        // "QUI=".
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out.push_back(k_base64[(v >> 18) & 63]);
        out.push_back(k_base64[(v >> 12) & 63]);
        out.push_back(rest == 2 ? k_base64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string qclient_uuid_text(const tbs_uuid_t& uuid) {
    char text[TBS_UUID_STR_SIZE];
    // The conversion to std::string copies the text before the local buffer goes out of scope.
    return tbs_uuid_to_str(&uuid, text);
}

std::string qclient_oid_text(const tbs_oid_t& oid) {
    char text[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&oid, text);
}
