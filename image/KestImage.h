// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The vault image file MyKest.KST and its header: the first 512 bytes of the
// image, which are also the boot sector of the volume inside it.

#include "context/KestError.h"
#include "context/VaultContext.h"
#include "os/UniqueFd.h"

#include <sys/stat.h>

#include <cstddef>
#include <string>

inline constexpr size_t kHeaderSize = 512;   // dwBufSize
inline constexpr size_t PWD_OFFSET = 424;    // 32-byte scrambled password field
inline constexpr size_t kPwdFieldSize = 32;
inline constexpr size_t kMaxPasswordBytes = 32;

// "<folder>/MyKest.KST"; 0 when it does not fit `cap` bytes.
int BuildImgPath(char* out, size_t cap, const char* folder);

// Takes `folder` as the context's vault folder and builds the image path
// (260 bytes). A folder or path that does not fit is refused, never cut
// short: traces "<who>:path too long" and returns 0.
int TakeImgFolder(VaultContext& ctx, const char* who, const char* folder, char* szFullPathName);

// The vault folder and image, resolved once for a whole operation. Root acts
// in the user's folder with the desktop user's rights (os::ActAsUser): the
// folder is opened as the user, the image with O_NOFOLLOW as the user, and
// every later step (lock, header, size, loop attach) uses these descriptors,
// never the names again.
struct PinnedFolder {
    os::UniqueFd dir;
    std::string path;
};
struct PinnedImage {
    os::UniqueFd fd;   // read-write, locked (flock) for this operation
    struct stat st {}; // as it was when pinned
    std::string path;  // for trace lines and messages only
};
int PinFolder(const char* folder, PinnedFolder& out, KestError* why = nullptr);
// Opens the folder's MyKest.KST: a regular file (never a link, FIFO or
// device), locked for us alone, held by no loop device.
int PinImage(const PinnedFolder& folder, PinnedImage& out, KestError* why = nullptr);
// Both, and the image's sector 0 into `header` (kHeaderSize bytes). 0 with
// the reason otherwise.
int PinVaultImage(const char* folder, PinnedFolder& pinnedFolder, PinnedImage& image, unsigned char* header,
                  KestError* why = nullptr);

// Creates (or opens) the image and sets its length to N GB without writing
// data; the file stays sparse. Hides it from file managers. 1 on success, 0
// when the file cannot be opened. Acts with the desktop user's rights and
// never follows a link.
int CreateImgFile(VaultContext& ctx, const char* path, float sizeGB);
// The same in a pinned folder, for a new file only; hands back its
// descriptor.
int CreateImgFileIn(VaultContext& ctx, const PinnedFolder& folder, float sizeGB, os::UniqueFd& image);

// Copy the first bytes of the image (at most 512) into or out of `buf`.
// Both need exclusive use of the image: they refuse one that another process
// holds locked or that a loop device holds. The write is durable on return.
int ReadKSTHeadByFile(const char* path, unsigned char* buf);
int WriteKSTHeadByFile(const char* path, const unsigned char* buf);
// The same through a pinned image.
int ReadKSTHead(const PinnedImage& image, unsigned char* buf);
int WriteKSTHead(const PinnedImage& image, const unsigned char* buf);

// A password as the header's field holds it: every byte XOR 7, zero padded
// to the field's 32 bytes. 0 when it is longer than the field (it can then
// match no vault).
int PasswordFieldOf(const char* password, unsigned char* field);

// XOR 7 on every byte before the terminating zero, in place.
void ScramblePassword(char* text);

// Switch a 512-byte header between its NTFS form and its disguise.
void RevealHeader(unsigned char* header);
void DisguiseHeader(unsigned char* header);

// An encrypted vault's sector 0: disguised like a closed vault's, so that
// tools see one, with a password field that nothing typed can match (bytes
// that descramble to control characters) and a mark past the first bytes
// that a program knowing only plain vaults never reads.
inline constexpr size_t kEncryptedMarkOffset = 64;
inline constexpr char kEncryptedMark[16] = {'O', 'r', 'v', 'K', 'e', 's', 't', ' ', 'L', 'U', 'K', 'S', '2', 0, 0, 1};
void MakeEncryptedHeader(unsigned char* header);
// True when `header` is an encrypted vault's sector 0.
bool IsEncryptedHeader(const unsigned char* header);

enum class HeaderForm {
    Disguised, // "OVKS" at offset 3: a closed vault
    Revealed,  // "NTFS" at offset 3: a volume boot sector
    New,       // never formatted: zero but for the password field
    Unknown,   // anything else
};
HeaderForm ClassifyHeader(const unsigned char* header);

// True when the header's password field holds what the formatter (mkntfs)
// leaves there: zeros. A volume fresh from the formatter, before the first
// open copied the password in, is the only revealed header without one; a
// repair tool that copies the backup boot sector over sector 0 keeps the
// password, since the backup carries it too.
bool PasswordFieldAsFormatted(const unsigned char* header);
