// Fuzzes the reading of control-call images, which come from outside on both
// sides: the driver reads the agent's request image in place, and the agent
// copies the driver's reply back into its block. Every accessor must stay
// inside the image whatever its offsets say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/tavo/tavo_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(data, data + size);
    tavo_wire_request req;
    if (req.attach(image.data(), image.size()) == 0) {
        std::string text;
        req.block_text(0, &text);
        req.block_text(1, &text);
        uint32_t limit = req.info_len() < 512 ? req.info_len() : 512;
        for (uint32_t off = 0; off < limit; off += 4) {
            req.record_text(off, &text);
            if (uint8_t* area = req.record_area(off, TAVO_VSTAT_SIZE)) {
                view_vstat_t vs;
                tavo_wire_get_vstat(area, &vs);
                tavo_wire_put_vstat(area, vs);
            }
            req.put_record_text(off, "fuzz");
            req.put_record_u32(off, req.record_u32(off) + 1);
            req.put_record_uuid(off, req.record_uuid(off));
            req.put_record_oid(off, req.record_oid(off));
        }
        // Wrapping arithmetic: any status the image holds is a fair input.
        req.set_status(static_cast<tbs_status_t>(static_cast<uint32_t>(req.status()) + 1u));
    }

    // The same bytes as the driver's reply to each kind of query the agent makes.
    char dir[TAVO_VIEWTAG_DIR_BUF];
    tavo_viewtag_dir_t dir_rec{{dir, 0, sizeof(dir)}, {nullptr, 0, 0}};
    tavo_mcb_t dir_block{TAVO_CMD_GET_VIEWTAG_DIR, 0, {}, {}, TAVO_VIEWTAG_DIR_SIZE, &dir_rec, 0};
    tavo_wire_decode_reply(data, size, &dir_block);
    view_vstat_t vstat;
    tavo_xstat_t xstat{};
    xstat.vstat = &vstat;
    char path[] = "/p";
    tavo_mcb_t xstat_block{TAVO_CMD_XSTAT, 0, {path, 2, 3}, {path, 2, 3}, TAVO_XSTAT_SIZE, &xstat, 0};
    tavo_wire_decode_reply(data, size, &xstat_block);
    return 0;
}
