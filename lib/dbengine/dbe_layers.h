// The engine's upper layers as open, close and the page cache see them: the
// overflow log (transaction logging), the activity file with its automatic
// recovery, the transaction journal, transaction abort, the key search state
// and the lock-manager client. Each method of the base class is what the
// engine does while that layer is absent; the layers override them, and tests
// install stand-ins through dbe_layers_install.
#pragma once

#include <cstdint>

class dbe_layers {
public:
    virtual ~dbe_layers() = default;

    // --- Overflow log ---------------------------------------------------------
    // Resets the log's in-memory state once its file entry is in the file
    // table (the last file, ctx->ov_file).
    virtual int o_setfile();
    // First touch of a file in a transaction.
    virtual int o_fileinit(int file);
    // The log location of a page's current image, 0 when none.
    virtual int o_find(int file, int32_t page, int32_t* location);
    // Writes a changed database-table page (by entry index) to the log, or to
    // its file when it lies beyond the file's length at its first touch
    // (*to_file then true: the page counts as written).
    virtual int o_write(int entry, bool* to_file);
    // Writes a file's page zero into the log.
    virtual int o_pzwrite(int file);
    // At close: closes the log and forgets the state of one database's files
    // (or all, db -1).
    virtual int o_reset(int db);

    // --- Activity file and automatic recovery -------------------------------
    virtual int taf_open();
    virtual int taf_close();
    // Replays every log the activity file lists (open without a lock manager).
    virtual int taf_recover();

    // --- Transaction journal --------------------------------------------------
    // Records a change of bytes at offset of a file for the journal (option
    // 256); kind names what changed.
    virtual int tjf_add_change(int file, int64_t offset, const void* bytes, int length, int kind);
    virtual int tjf_close();

    // --- Transactions ---------------------------------------------------------
    // Abandons the active transaction at close: drops its pages and page
    // zeros without writing them and clears the identifier.
    virtual int trabort();

    // --- Keys -----------------------------------------------------------------
    // Builds the per-key-field search state at open; frees it (and stored key
    // values) at close. The built-in ones are the key layer's own
    // (dbe_keys_open, dbe_keys_close); an override must call them.
    virtual int keys_open();
    virtual void keys_close();

    // --- Lock manager ---------------------------------------------------------
    // Connects and registers the database files (modes 's' and 'x').
    virtual int lm_open(int first_db);
    // Tells the lock manager that the task leaves.
    virtual int lm_close();
};

// The layers in use: the engine's own unless a test installed others.
dbe_layers* dbe_layers_current();
// Installs layers (null: the engine's own) and returns the ones replaced.
dbe_layers* dbe_layers_install(dbe_layers* layers);
