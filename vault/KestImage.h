#pragma once
// The vault image file MyKest.KST and its header: the first 512 bytes of the
// image, which are also the boot sector of the volume inside it.

#include "context/VaultContext.h"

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

// Creates (or opens) the image and sets its length to N GB without writing
// data; the file stays sparse. Hides it from file managers. 1 on success, 0
// when the file cannot be opened.
int CreateImgFile(VaultContext& ctx, const char* path, float sizeGB);

// Copy the first bytes of the image (at most 512) into or out of `buf`.
// Both need exclusive use of the image: they refuse one that another process
// holds locked or that a loop device holds. The write is durable on return.
int ReadKSTHeadByFile(const char* path, unsigned char* buf);
int WriteKSTHeadByFile(const char* path, const unsigned char* buf);

// XOR 7 on every byte before the terminating zero, in place.
void ScramblePassword(char* text);

// Switch a 512-byte header between its NTFS form and its disguise.
void RevealHeader(unsigned char* header);
void DisguiseHeader(unsigned char* header);

enum class HeaderForm {
    Disguised, // "OVKS" at offset 3: a closed vault
    Revealed,  // "NTFS" at offset 3: a volume boot sector
    New,       // never formatted: zero but for the password field
    Unknown,   // anything else
};
HeaderForm ClassifyHeader(const unsigned char* header);

// True when the image's last 512 bytes equal `header`: an NTFS volume's
// backup boot sector, identical to sector 0 only until the vault's password
// field is copied in. Tells a volume fresh from the formatter.
bool HeaderEqualsBackup(const char* path, const unsigned char* header);
