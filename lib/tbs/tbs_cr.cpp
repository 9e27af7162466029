// Configuration records: the compressed form, the full record's XDR, and the
// conversions between them.
#include "lib/tbs/tbs_cr.h"

#include <cstdlib>
#include <cstring>

#include "lib/rpc/compress.h"
#include "lib/rpc/xdr_ez.h"
#include "lib/rpc/xdr_ks.h"
#include "lib/rpc/xdrstg.h"
#include "lib/tbs/tbs_xdr.h"

namespace {

// A 64-bit size that format 5 cannot carry (it sends 32 bits and
// sign-extends): 2 GB or more, or below -2 GB.
bool large_size(int64_t size) { return size > INT32_MAX || size < INT32_MIN; }

// True if a bit above the low 16 is set, which a u_short would lose: 0xFFFF still fits, 0x10000
// does not.
bool wide_flags(uint32_t flags) { return (flags & 0xFFFF0000u) != 0; }

// result_obj_flags: u_int in format 6, u_short in format 5.
bool_t xdr_result_flags(xdr_stream* xdrs, uint32_t* flags, uint32_t format) {
    if (format == TBS_CR_FMT_V6) return xdr_u_int(xdrs, flags);
    // Encoding fails instead of cutting the flags. The test is limited to encoding because in
    // decoding *flags does not yet hold the value from the stream.
    if (xdrs->op == XDR_OP_ENCODE && wide_flags(*flags)) return 0;
    uint16_t v = static_cast<uint16_t>(*flags);
    if (!xdr_u_short(xdrs, &v)) return 0;
    // Written back only when decoding, so encoding and freeing leave the record unchanged.
    if (xdrs->op == XDR_OP_DECODE) *flags = v;
    return 1;
}

// The one place that passes the optional strings of the record to XDR, so that encoding, decoding
// and freeing treat them alike.
bool_t xdr_nullable(xdr_stream* xdrs, char** s) { return xdr_ez_string8(xdrs, s, -1); }

// Serves encoding, decoding and freeing, so the order of the calls is the layout of the entry in
// the stream and must not change. Only the widths of the flags and the size depend on the format.
bool_t xdr_fs_predef(xdr_stream* xdrs, tbs_cr_fs_predef_t* obj, uint32_t format) {
    if (!xdr_nullable(xdrs, &obj->pname) || !xdr_nullable(xdrs, &obj->host) ||
        !xdr_result_flags(xdrs, &obj->result_obj_flags, format) || !xdr_u_char(xdrs, &obj->obj_type) ||
        !xdr_u_char(xdrs, &obj->obj_flags))
        return 0;
    if (format == TBS_CR_FMT_V6) {
        if (!xdr_ks_off64_t(xdrs, &obj->size)) return 0;
    } else {
        // A size of 3 GB, 3221225472, is above INT32_MAX and fails here instead of being sent as a
        // negative number. tbs_cr_get_fmt_vers picks format 6 for such a record, so the
        // whole-record path does not get here with one.
        if (xdrs->op == XDR_OP_ENCODE && (obj->size < INT32_MIN || obj->size > INT32_MAX)) return 0;
        int32_t size = static_cast<int32_t>(obj->size);
        if (!xdr_ks_off32_t(xdrs, &size)) return 0;
        // The assignment extends the sign: 0xFFFFFFFF in the stream becomes -1, not 4294967295.
        if (xdrs->op == XDR_OP_DECODE) obj->size = size;
    }
    return xdr_u_long(xdrs, &obj->mode) && orvel_xdr_int64(xdrs, &obj->mtime) && orvel_xdr_int64(xdrs, &obj->ctime);
}

// This entry carries no size, so the format changes only the width of result_obj_flags.
bool_t xdr_mfs_obj_desc(xdr_stream* xdrs, tbs_cr_mfs_obj_desc_t* obj, uint32_t format) {
    return xdr_tbs_oid_t(xdrs, &obj->elem_oid) && orvel_xdr_int64(xdrs, &obj->event_time) &&
           xdr_tbs_oid_t(xdrs, &obj->ver_oid) && xdr_u_short(xdrs, &obj->vob_index) &&
           xdr_result_flags(xdrs, &obj->result_obj_flags, format) && xdr_u_char(xdrs, &obj->obj_type) &&
           xdr_u_char(xdrs, &obj->obj_flags) && xdr_u_short(xdrs, &obj->branch_no) &&
           xdr_tbs_oid_t(xdrs, &obj->replica_oid) && xdr_nullable(xdrs, &obj->pname);
}

// The unnamed argument is the extra value xdr_record_list passes to each entry procedure; this
// layout is the same in both formats.
bool_t xdr_var(xdr_stream* xdrs, tbs_cr_var_t* v, uint32_t) {
    return xdr_nullable(xdrs, &v->name) && xdr_nullable(xdrs, &v->value) && xdr_u_int(xdrs, &v->flags);
}

bool_t xdr_vob_ref(xdr_stream* xdrs, tbs_cr_vob_ref_t* r, uint32_t) {
    return xdr_nullable(xdrs, &r->tag) && xdr_tbs_uuid_t(xdrs, &r->family_uuid) &&
           xdr_tbs_uuid_t(xdrs, &r->replica_uuid);
}

bool_t xdr_count(xdr_stream* xdrs, tbs_cr_count_t* c, uint32_t) {
    return xdr_nullable(xdrs, &c->name) && xdr_u_int(xdrs, &c->count);
}

// A list of strings: the count, the array's own count (not above the first),
// then the strings. The record keeps the array's count.
bool_t xdr_string_list(xdr_stream* xdrs, uint32_t* count, char*** list) {
    // A separate variable, because the stream holds two counts. In decoding it takes the first one
    // and then bounds the array's count, which goes into *count.
    uint32_t first = *count;
    if (!xdr_u_int(xdrs, &first)) return 0;
    return xdr_ez_array(xdrs, reinterpret_cast<void**>(list), count, first, sizeof(char*), xdr_proc<xdr_ez_string8>,
                        static_cast<uint32_t>(-1));
}

// A list of optional records, counted as xdr_string_list.
template <class T>
bool_t xdr_record_list(xdr_stream* xdrs, uint32_t* count, T*** list, xdrproc_t proc, uint32_t extra) {
    // Unlike the string list, the array holds pointers to records of sizeof(T) bytes, and entries
    // may be null. extra reaches proc for each entry; the two object lists use it for the format.
    uint32_t first = *count;
    if (!xdr_u_int(xdrs, &first)) return 0;
    return xdr_ez_parray(xdrs, reinterpret_cast<void***>(list), count, first, sizeof(T), proc, extra);
}

}  // namespace

// Uses the format 5 layout, with 16-bit flags and a 32-bit size, so encoding fails for an entry
// that needs more.
bool_t xdr_tbs_cr_fs_predef_v6_t(xdr_stream* xdrs, tbs_cr_fs_predef_t* obj) {
    return xdr_fs_predef(xdrs, obj, TBS_CR_FMT_V5);
}

bool_t xdr_tbs_cr_mfs_obj_desc_v6_t(xdr_stream* xdrs, tbs_cr_mfs_obj_desc_t* obj) {
    return xdr_mfs_obj_desc(xdrs, obj, TBS_CR_FMT_V5);
}

// Encodes, decodes or frees a whole record, depending on the stream's operation. The format goes
// first because a reader needs it to know the width of later fields.
bool_t xdr_tbs_cr_t(xdr_stream* xdrs, tbs_cr_t* cr) {
    // Chosen anew at each encoding from the contents, so a value the caller put there is
    // overwritten and the record cannot be const.
    if (xdrs->op == XDR_OP_ENCODE) cr->format_version = tbs_cr_get_fmt_vers(cr);
    if (!xdr_int(xdrs, &cr->format_version)) return 0;
    const int32_t format = cr->format_version;
    if (xdrs->op != XDR_OP_FREE && format != TBS_CR_FMT_V5 && format != TBS_CR_FMT_V6) return 0;
    // In free mode the format decides nothing: the entries' strings are freed
    // whichever width their flags had.
    const uint32_t fmt = format == TBS_CR_FMT_V5 ? TBS_CR_FMT_V5 : TBS_CR_FMT_V6;
    // The order is the stream layout, shared by both directions. The chain stops at the first
    // failure; in decoding this leaves a partly filled record for the caller to free, as
    // tbs_cr_compressed_to_cr does.
    return orvel_xdr_int64(xdrs, &cr->build_time) && xdr_u_long(xdrs, &cr->build_flags) &&
           xdr_u_long(xdrs, &cr->build_status) && xdr_nullable(xdrs, &cr->host) && xdr_nullable(xdrs, &cr->user) &&
           xdr_nullable(xdrs, &cr->group) && xdr_nullable(xdrs, &cr->build_dir) && xdr_nullable(xdrs, &cr->target) &&
           xdr_tbs_uuid_t(xdrs, &cr->view_uuid) && xdr_tbs_uuid_t(xdrs, &cr->replica_uuid) &&
           xdr_nullable(xdrs, &cr->view_tag) && xdr_timeval(xdrs, &cr->ref_time) && xdr_nullable(xdrs, &cr->script) &&
           xdr_u_long(xdrs, &cr->ndos) && xdr_string_list(xdrs, &cr->n_script_lines, &cr->script_lines) &&
           xdr_record_list(xdrs, &cr->n_vars, &cr->vars, xdr_proc<xdr_var>, 0) &&
           xdr_record_list(xdrs, &cr->n_non_tavo, &cr->non_tavo_p, xdr_proc<xdr_fs_predef>, fmt) &&
           xdr_string_list(xdrs, &cr->n_notes, &cr->notes) &&
           xdr_record_list(xdrs, &cr->n_vob_refs, &cr->vob_refs, xdr_proc<xdr_vob_ref>, 0) &&
           xdr_record_list(xdrs, &cr->n_tavo, &cr->tavo_p, xdr_proc<xdr_mfs_obj_desc>, fmt) &&
           xdr_record_list(xdrs, &cr->n_counts, &cr->counts, xdr_proc<xdr_count>, 0);
}

// Picks format 5 unless one entry needs more. A size of 5 GB or flags of 0x10000 in a single entry
// switch the whole record to 6; a record without entries gets 5.
int32_t tbs_cr_get_fmt_vers(const tbs_cr_t* cr) {
    // Format 6 carries 64-bit sizes and 32-bit flags; format 5 would cut
    // either, so wide flags choose format 6 too.
    for (uint32_t i = 0; i < cr->n_non_tavo; ++i) {
        const tbs_cr_fs_predef_t* non_tavo_p = cr->non_tavo_p[i];
        // Entries may be null in these lists, and such an entry makes no demand on the format.
        if (non_tavo_p == nullptr) continue;
        if (wide_flags(non_tavo_p->result_obj_flags) || large_size(non_tavo_p->size)) return TBS_CR_FMT_V6;
    }
    for (uint32_t i = 0; i < cr->n_tavo; ++i) {
        const tbs_cr_mfs_obj_desc_t* tavo_p = cr->tavo_p[i];
        if (tavo_p != nullptr && wide_flags(tavo_p->result_obj_flags)) return TBS_CR_FMT_V6;
    }
    return TBS_CR_FMT_V5;
}

// Accepts format 4 besides 5 and 6, whereas xdr_tbs_cr_t reads only the latter two.
int tbs_cr_is_supported_fmt(const int32_t* format) {
    return *format == TBS_CR_FMT_V4 || *format == TBS_CR_FMT_V5 || *format == TBS_CR_FMT_V6;
}

namespace {

// A new compressed record of format 1 holding a copy of length bytes.
tbs_cr_compressed_t* new_compressed(const char* bytes, uint32_t length) {
    auto* rec = static_cast<tbs_cr_compressed_t*>(stg_malloc(sizeof(tbs_cr_compressed_t)));
    if (rec == nullptr) return nullptr;
    char* copy = static_cast<char*>(stg_malloc(length));
    if (copy == nullptr) {
        stg_free(rec);
        return nullptr;
    }
    // With a length of zero bytes may be null, which memcpy must not be given.
    if (length != 0) std::memcpy(copy, bytes, length);
    rec->format_version = TBS_CR_COMPRESSED_CURR_FORMAT;
    rec->length = length;
    rec->bytes = copy;
    return rec;
}

}  // namespace

// Makes an independent copy, to be freed with tbs_cr_free_compressed_stg; src stays with the
// caller. *out is written only on success.
tbs_status_t tbs_cr_vx_to_cr_compressed(const tbs_cr_compressed_t* src, tbs_cr_compressed_t** out) {
    if (src->format_version != TBS_CR_COMPRESSED_CURR_FORMAT) return TBS_ST_ERR;
    tbs_cr_compressed_t* rec = new_compressed(src->bytes, src->length);
    if (rec == nullptr) return TBS_ST_ERR;
    *out = rec;
    return TBS_ST_OK;
}

void tbs_cr_free_compressed_stg(tbs_cr_compressed_t* ccr) {
    if (ccr == nullptr) return;
    // The bytes go first, since their address is read from the record.
    stg_free(ccr->bytes);
    stg_free(ccr);
}

// Encodes the record, compresses the stream and wraps the result. cr is not const because encoding
// sets its format_version.
tbs_status_t tbs_cr_to_compressed(tbs_cr_t* cr, tbs_cr_compressed_t** out) {
    xdr_stream xdrs{};
    if (xdrstg_create(&xdrs, 8192, XDR_OP_ENCODE) != 0) return TBS_ST_ERR;
    tbs_status_t st = TBS_ST_ERR;
    if (xdr_tbs_cr_t(&xdrs, cr)) {
        uint32_t clen = 0;
        // Only the bytes written so far are compressed: the stream's position gives their length
        // and its base their start.
        char* compressed = compress_compress(xdrs_getpos(&xdrs), xdrs.base, &clen);
        if (compressed != nullptr) {
            auto* rec = static_cast<tbs_cr_compressed_t*>(stg_malloc(sizeof(tbs_cr_compressed_t)));
            if (rec != nullptr) {
                rec->format_version = TBS_CR_COMPRESSED_CURR_FORMAT;
                rec->length = clen;
                // The record takes over the compressed buffer without copying it, so it is freed
                // separately only when the record itself cannot be allocated.
                rec->bytes = compressed;
                *out = rec;
                st = TBS_ST_OK;
            } else {
                stg_free(compressed);
            }
        }
    }
    // Each path after the stream's creation ends here. It has to come after compression, which
    // reads the stream's own buffer.
    xdrstg_destroy(&xdrs);
    return st;
}

tbs_status_t tbs_cr_compressed_to_cr(const tbs_cr_compressed_t* ccr, tbs_cr_t* out) {
    // The record comes from outside (the remote server): another format is
    // refused rather than trusted.
    if (ccr->format_version != TBS_CR_COMPRESSED_CURR_FORMAT) return TBS_ST_ERR;
    uint32_t len = 0;
    char* plain = compress_uncompress(ccr->length, ccr->bytes, &len);
    if (plain == nullptr) return TBS_ST_ERR;
    *out = {};
    xdr_stream xdrs{};
    xdrmem_create(&xdrs, plain, len, XDR_OP_DECODE);
    const bool ok = xdr_tbs_cr_t(&xdrs, out);
    // The stream reads from this buffer, so it can go only once decoding is over; it is freed
    // before the result is tested so that both outcomes release it.
    stg_free(plain);
    if (!ok) {
        // Decoding may have stopped halfway. The record was cleared beforehand, so fields not
        // reached are null and only what was made is freed.
        tbs_cr_free_cr_xdr(out);
        *out = {};
        return TBS_ST_ERR;
    }
    return TBS_ST_OK;
}

// Frees the contents of a record filled by tbs_cr_compressed_to_cr, not the structure itself. It
// runs the same procedure in free mode, so a list added to xdr_tbs_cr_t is freed as well.
void tbs_cr_free_cr_xdr(tbs_cr_t* cr) { xdr_free(xdr_proc<xdr_tbs_cr_t>, cr); }

namespace {

// Deep copies into an area; the first failed allocation sets failed.
class area_copier {
public:
    explicit area_copier(stg_area_t area) : area_(area) {}
    // Asked once after all copying, which spares the caller a test after each string.
    bool failed() const { return failed_; }

    // A null string stays null and is no failure; only alloc marks one.
    char* str(const char* s) {
        if (s == nullptr) return nullptr;
        const size_t n = std::strlen(s) + 1;
        char* c = static_cast<char*>(alloc(n));
        if (c != nullptr) std::memcpy(c, s, n);
        return c;
    }

    char** strings(char* const* list, uint32_t count) {
        if (list == nullptr || count == 0) return nullptr;
        auto** c = static_cast<char**>(alloc(sizeof(char*) * count));
        if (c == nullptr) return nullptr;
        // Goes on after a failed string, so each place is set to a copy or to null and the list
        // can be freed entry by entry.
        for (uint32_t i = 0; i < count; ++i) c[i] = str(list[i]);
        return c;
    }

    // The list of entry pointers and each entry; fix copies an entry's strings.
    template <class T, class F>
    T** records(T* const* list, uint32_t count, F fix) {
        if (list == nullptr || count == 0) return nullptr;
        auto** c = static_cast<T**>(alloc(sizeof(T*) * count));
        if (c == nullptr) return nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            // Set first, so a missing entry or a failed allocation leaves null and not an
            // undefined pointer.
            c[i] = nullptr;
            if (list[i] == nullptr) continue;
            c[i] = static_cast<T*>(alloc(sizeof(T)));
            if (c[i] == nullptr) continue;
            *c[i] = *list[i];
            // After the plain assignment the entry's strings are still those of the source; fix
            // replaces them by copies.
            fix(*c[i]);
        }
        return c;
    }

private:
    void* alloc(size_t n) {
        void* p = stg_alloc(area_, n);
        if (p == nullptr) failed_ = true;
        return p;
    }

    stg_area_t area_;
    bool failed_ = false;
};

}  // namespace

// Copies the record with everything it points to. *out is written only on success.
tbs_status_t tbs_cr_copy_cr(const tbs_cr_t* cr, stg_area_t area, tbs_cr_t* out) {
    area_copier c(area);
    // The plain copy brings over the numbers and counts, but also the source's pointers. Each
    // pointer must be replaced below before a failure is handled, or the cleanup would free the
    // source's storage. A new pointer field needs a line here and in tbs_cr_free_cr_stg.
    tbs_cr_t copy = *cr;
    copy.host = c.str(cr->host);
    copy.user = c.str(cr->user);
    copy.group = c.str(cr->group);
    copy.build_dir = c.str(cr->build_dir);
    copy.target = c.str(cr->target);
    copy.view_tag = c.str(cr->view_tag);
    copy.script = c.str(cr->script);
    copy.script_lines = c.strings(cr->script_lines, cr->n_script_lines);
    copy.notes = c.strings(cr->notes, cr->n_notes);
    // v is the new entry, whose pointers still lead to the source's strings, so each one is read
    // and overwritten by its copy.
    copy.vars = c.records(cr->vars, cr->n_vars, [&](tbs_cr_var_t& v) {
        v.name = c.str(v.name);
        v.value = c.str(v.value);
    });
    copy.non_tavo_p = c.records(cr->non_tavo_p, cr->n_non_tavo, [&](tbs_cr_fs_predef_t& o) {
        o.pname = c.str(o.pname);
        o.host = c.str(o.host);
    });
    copy.vob_refs = c.records(cr->vob_refs, cr->n_vob_refs, [&](tbs_cr_vob_ref_t& r) { r.tag = c.str(r.tag); });
    copy.tavo_p = c.records(cr->tavo_p, cr->n_tavo, [&](tbs_cr_mfs_obj_desc_t& o) { o.pname = c.str(o.pname); });
    copy.counts = c.records(cr->counts, cr->n_counts, [&](tbs_cr_count_t& n) { n.name = c.str(n.name); });
    if (c.failed()) {
        // On the heap what was made is freed again; an area goes as a whole.
        if (area == STG_AREA_HEAP) tbs_cr_free_cr_stg(&copy);
        return TBS_ST_ENOMEM;
    }
    *out = copy;
    return TBS_ST_OK;
}

namespace {

template <class T, class F>
void free_records(T** list, uint32_t count, F free_strings) {
    // A list that could not be allocated is null while its count is still above zero, as after a
    // failed copy, so the pointer decides and not the count.
    if (list == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i] == nullptr) continue;
        // Strings first, then the record that holds their addresses, and the list last.
        free_strings(*list[i]);
        stg_free(list[i]);
    }
    stg_free(list);
}

void free_strings(char** list, uint32_t count) {
    if (list == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) stg_free(list[i]);
    stg_free(list);
}

}  // namespace

// Frees a record whose parts were allocated one by one, such as a copy made in STG_AREA_HEAP. It
// must not be used on a copy in another area, whose storage is not freed piece by piece. The
// structure itself stays with the caller.
void tbs_cr_free_cr_stg(tbs_cr_t* cr) {
    // The addresses of the fields are listed, not their values, so that each can be set to null
    // after it is freed.
    for (char** s : {&cr->host, &cr->user, &cr->group, &cr->build_dir, &cr->target, &cr->view_tag, &cr->script}) {
        stg_free(*s);
        *s = nullptr;
    }
    free_strings(cr->script_lines, cr->n_script_lines);
    free_strings(cr->notes, cr->n_notes);
    free_records(cr->vars, cr->n_vars, [](tbs_cr_var_t& v) {
        stg_free(v.name);
        stg_free(v.value);
    });
    free_records(cr->non_tavo_p, cr->n_non_tavo, [](tbs_cr_fs_predef_t& o) {
        stg_free(o.pname);
        stg_free(o.host);
    });
    free_records(cr->vob_refs, cr->n_vob_refs, [](tbs_cr_vob_ref_t& r) { stg_free(r.tag); });
    free_records(cr->tavo_p, cr->n_tavo, [](tbs_cr_mfs_obj_desc_t& o) { stg_free(o.pname); });
    free_records(cr->counts, cr->n_counts, [](tbs_cr_count_t& n) { stg_free(n.name); });
    cr->script_lines = nullptr;
    cr->notes = nullptr;
    cr->vars = nullptr;
    cr->non_tavo_p = nullptr;
    cr->vob_refs = nullptr;
    cr->tavo_p = nullptr;
    cr->counts = nullptr;
    // Cleared together with the lists: tbs_cr_get_fmt_vers, for one, goes by the counts and does
    // not test the list pointers.
    cr->n_script_lines = cr->n_notes = cr->n_vars = cr->n_non_tavo = cr->n_vob_refs = cr->n_tavo = cr->n_counts = 0;
}
