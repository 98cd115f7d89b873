// The folder's key check: whether a database folder is encrypted, and under which key.
//
// Nothing in a sealed blob marks it as sealed, so an engine opened without the key (or with
// another one) would read sealed files as damage and write new ones that the right key cannot
// open. The first open with a key therefore leaves "_key_check" in the folder: the header "TLKC",
// u16 version 1, u16 reserved, then a known text sealed under the key. Every later open checks it
// before anything is written: without a key, or with a key that does not open it, the open is
// refused. A folder written before the file existed is judged by its collections' records
// (`probe_store_sealing`): any sealed store makes it encrypted.
//
// Used by `Engine::open` on the opening thread, with the folder's lock held; keeps no state.
#pragma once

#include <string_view>

#include "error.h"
#include "storage/crypto.h"
#include "util/fs.h"

namespace talvo {

inline constexpr char kKeyCheckFileName[] = "_key_check";
inline constexpr std::string_view kKeyCheckMagic = "TLKC";
inline constexpr uint16_t kKeyCheckVersion = 1;

// Decides whether `data_dir` may be opened with `key` (null: none), reading only. Returns true
// when the open must write the key check file (`write_key_check_file`) before it writes anything
// sealed: a key is given and the folder has no readable check file yet (a new folder, or one
// whose records open under the key). Fails, changing nothing, with:
// - `Decryption` "database folder '<dir>' is encrypted and no encryption key was given" (with the
//   sealed file named when no check file says so) when no key is given and the folder has a check
//   file or a sealed store;
// - `Decryption` "the encryption key does not open database folder '<dir>' (<file>)" when the
//   check file, or else every store with sealed records, does not open under the key;
// - `sealed_collection_error` with the key given for the first plain store, when a key is given
//   for a folder whose stores are all in the clear (as the collection's own open would);
// - `IncompatibleFormat` for a check file of a newer version; the gate's error when a file
//   cannot be read.
Result<bool> check_folder_key(const fs::Path& data_dir, const EncryptionKey* key);

// Writes "_key_check" for `key` by durable replace. Fails with the gate's or the cipher's error.
Result<void> write_key_check_file(const fs::Path& data_dir, const EncryptionKey& key);

}  // namespace talvo
