// Conversions of the string module: letter case and case-blind collation.
#include "lib/ks/str/strutl_cvt.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>

#include "lib/ks/str/strutl_int.h"

using strutl_int::char_len;

namespace {

// A scratch text: on the stack when short, on the heap otherwise.
class scratch {
public:
    // Up to 256 bytes come from local_, anything larger from the heap. A failed allocation doesn't
    // throw but leaves get() null, so callers must test it before use. For a short text p_ points
    // into the object itself, so a scratch must stay where it was built.
    explicit scratch(size_t size) : size_(size) {
        if (size <= sizeof(local_)) {
            p_ = local_;
        } else {
            heap_.reset(new (std::nothrow) char[size]);
            p_ = heap_.get();
        }
    }
    char* get() const { return p_; }
    size_t size() const { return size_; }

private:
    char local_[256];
    std::unique_ptr<char[]> heap_;
    char* p_;
    size_t size_;
};

}  // namespace

int strutl_cvt_case_char(const char* ch, int len, int upper, char* dst) {
    if (len <= 0) {
        return 0;
    }
    if (MB_CUR_MAX <= 1) {
        auto c = static_cast<unsigned char>(ch[0]);
        dst[0] = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
        return 1;
    }
    std::mbstate_t st{};
    wchar_t wc = 0;
    size_t n = std::mbrtowc(&wc, ch, static_cast<size_t>(len), &st);
    // A NUL, an invalid sequence or one cut short by len skips the conversion and reaches the
    // plain copy at the end, as does a converted character the locale can't encode.
    if (n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2) && n != 0) {
        wchar_t conv = static_cast<wchar_t>(upper ? std::towupper(static_cast<wint_t>(wc))
                                                  : std::towlower(static_cast<wint_t>(wc)));
        char tmp[MB_LEN_MAX];
        std::mbstate_t st2{};
        size_t m = std::wcrtomb(tmp, conv, &st2);
        if (m != static_cast<size_t>(-1)) {
            std::memcpy(dst, tmp, m);
            return static_cast<int>(m);
        }
    }
    std::memcpy(dst, ch, static_cast<size_t>(len));
    return len;
}

int strutl_cvt_case_string(const char* src, int upper, size_t size, char* dst) {
    if (size == 0) {
        return 0;
    }
    size_t w = 0;
    for (const char* p = src; *p != '\0';) {
        int l = char_len(p);
        int avail = 0;
        // A character cut off by the end of src has fewer bytes than its length promises; stopping
        // at the NUL keeps the copy and the step of p inside the text.
        while (avail < l && p[avail] != '\0') {
            ++avail;
        }
        char tmp[MB_LEN_MAX];
        int n = strutl_cvt_case_char(p, avail, upper, tmp);
        // One byte stays reserved for the NUL. With size 4 and w 2, a 2-byte character gives 4 >
        // 3, so dst is closed after 2 bytes and no half character is written.
        if (w + static_cast<size_t>(n) > size - 1) {
            dst[w] = '\0';
            return 0;
        }
        std::memcpy(dst + w, tmp, static_cast<size_t>(n));
        w += static_cast<size_t>(n);
        p += avail;
    }
    dst[w] = '\0';
    return 1;
}

int strutl_stricoll(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        // Null sorts before any text, the empty one included, and two nulls are equal: a null a
        // against "" gives 0 - 1 = -1.
        return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
    }
    // Lower case can take more bytes than the original (U+023A is 2 bytes,
    // its lower case 3), hence the room.
    size_t factor = MB_CUR_MAX <= 1 ? 1 : 2;
    scratch la(std::strlen(a) * factor + 1);
    scratch lb(std::strlen(b) * factor + 1);
    if (la.get() != nullptr && lb.get() != nullptr && strutl_cvt_case_string(a, 0, la.size(), la.get()) &&
        strutl_cvt_case_string(b, 0, lb.size(), lb.get())) {
        return std::strcoll(la.get(), lb.get());
    }
    // Without memory or room for the lower-case copies the original texts are compared, so letter
    // case can then affect the order.
    return std::strcoll(a, b);
}
