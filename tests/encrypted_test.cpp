// SPDX-License-Identifier: GPL-3.0-or-later
// Encrypted vaults. The header, the LUKS2 key slots, the password change and
// the header backup need only the loop driver and run everywhere; the open,
// the close and everything on the unlocked volume need dm-crypt and run in
// the virtual-machine tier (they skip, saying so, where the kernel has none).

#include "BusyProcess.h"
#include "CliRunner.h"
#include "TestSupport.h"
#include "commands/KestTexts.h"
#include "context/VaultContext.h"
#include "os/Loop.h"
#include "os/Process.h"
#include "vault/Kest.h"
#include "image/KestImage.h"
#include "vault/Unlocked.h"
#include "vdisk/CryptVolume.h"
#include "drive/Drive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

using namespace testsupport;

namespace {

// Where the tier promises dm-crypt (ORVKEST_EXPECT_DM_CRYPT=1), its absence
// is a failure, not a skip.
#define SKIP_WITHOUT_DM_CRYPT()                                                      \
    do {                                                                             \
        std::string whyNot;                                                          \
        if (!KernelHasDmCrypt(&whyNot)) {                                            \
            const char* expect = ::getenv("ORVKEST_EXPECT_DM_CRYPT");                \
            if (expect && std::string(expect) == "1")                                \
                FAIL() << "dm-crypt was expected in this kernel: " << whyNot;        \
            GTEST_SKIP() << "this kernel cannot map encrypted vaults: " << whyNot;   \
        }                                                                            \
    } while (0)

// ---------------------------------------------------------------------------
// Sector 0 of an encrypted vault, as programs that know only plain vaults
// read it.

TEST(EncryptedHeader, NoTypeablePasswordMatchesItsField)
{
    // MakeEncryptedHeader fills sector 0 of an encrypted vault. ClassifyHeader must see it as an
    // ordinary disguised header.
    unsigned char header[kHeaderSize];
    MakeEncryptedHeader(header);
    EXPECT_TRUE(IsEncryptedHeader(header));
    EXPECT_EQ(ClassifyHeader(header), HeaderForm::Disguised) << "looks like any closed vault";
    // The field descrambles to control characters, none of them zero: a short
    // password (zero padded) cannot match either.
    for (size_t i = 0; i < kPwdFieldSize; ++i) {
        // XOR with 7 undoes the field's scrambling. Every byte must come out in the range 1 to
        // 0x1F: never 0, so a zero-padded short password cannot line up with it, and never a
        // printable character.
        unsigned char plain = header[PWD_OFFSET + i] ^ 7;
        EXPECT_GE(plain, 1) << i;
        EXPECT_LT(plain, 0x20) << i;
    }
    const std::string candidates[] = {"", kInitialPassword, "a", std::string(32, 'z'), std::string(32, '~'),
                                      "\xc3\xdc\xc2\xeb" /* GBK */, std::string(31, ' ')};
    for (const std::string& typed : candidates) {
        unsigned char field[kPwdFieldSize];
        PasswordFieldOf(typed.c_str(), field);
        EXPECT_NE(std::memcmp(field, header + PWD_OFFSET, kPwdFieldSize), 0) << "[" << typed << "]";
    }
    // The mark lies where the disguise and the password never reach.
    const size_t markEnd = kEncryptedMarkOffset + sizeof kEncryptedMark;
    // The mark must start at or after byte 7 and end at or before the password field, so neither
    // DisguiseHeader nor a password write can overwrite it.
    EXPECT_GE(kEncryptedMarkOffset, 7u);
    EXPECT_LE(markEnd, PWD_OFFSET);
    // A plain vault's header is not taken for an encrypted one, nor one
    // whose mark is damaged.
    unsigned char plain[kHeaderSize] = {};
    plain[0] = 0xEB;
    std::memcpy(plain + 3, "NTFS", 4);
    DisguiseHeader(plain);
    EXPECT_FALSE(IsEncryptedHeader(plain));
    // Flipping one bit in the mark is enough for IsEncryptedHeader to reject the header.
    header[kEncryptedMarkOffset + 3] ^= 1;
    EXPECT_FALSE(IsEncryptedHeader(header));
}

// A password change stopped at each of its steps, and which passwords open
// the vault afterwards.
struct PasswordStep {
    // Each step name is an ORVKEST_FAULT_AT value at which the change is killed. The two flags
    // give which passwords must open the vault after that kill.
    const char* step;
    bool oldOpens, newOpens;
};
// Before the new slot exists only the old password opens. Between the add and the removal both do.
// Once the change is written only the new one does.
const PasswordStep kPasswordSteps[] = {
    {"passwd.read", true, false},
    {"passwd.added", true, true},
    {"passwd.written", false, true},
};

// ---------------------------------------------------------------------------
// Encrypted images on the loop driver alone.

class EncryptedImageTest : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        // Many key slots are made here: a short benchmarked time.
        env_.push_back(std::make_unique<ScopedEnv>("ORVKEST_KDF_MS", "40"));
    }

    std::string image() const { return folder_ + "/" + kImgFileName; }

    void MakeImage(const std::string& folder, const char* password)
    {
        KestError why;
        ASSERT_EQ(MakeEncryptedImage(GetVaultContext(), folder.c_str(), 1, password, &why), 1) << ReasonText(why);
    }

    // Whether `password` opens a key slot of the closed image in `folder`.
    bool Opens(const std::string& folder, const char* password, int* slots = nullptr)
    {
        // Opens returns false on any failure to pin or attach. A damaged image therefore counts as
        // "does not open", just as a wrong password does.
        PinnedFolder f;
        PinnedImage img;
        LuksImage luks;
        if (!PinFolder(folder.c_str(), f) || !PinImage(f, img) || !AttachLuksImage(img, true, luks))
            return false;
        // slots is filled only after a successful attach. A caller's default stays unchanged when
        // the attach fails.
        if (slots)
            *slots = LuksActiveSlots(luks.luks);
        int slot = -1;
        return LuksCheckPassword(luks.luks, password, slot) == 1;
    }

    // Runs a password change of the closed image in a child process, which
    // ORVKEST_FAULT_AT may kill at a step, or `killAfter` at any moment.
    // Returns the child's wait status.
    int ChangeInChild(const char* oldPassword, const char* newPassword, const char* faultAt,
                      std::chrono::milliseconds killAfter = std::chrono::milliseconds(-1))
    {
        // The change runs in a forked child, so a fault point or SIGKILL ends only that child.
        // Exit 3 marks a failed attach, 0 a finished change and 1 a refused one.
        pid_t pid = ::fork();
        if (pid == 0) {
            if (faultAt)
                ::setenv("ORVKEST_FAULT_AT", faultAt, 1);
            PinnedFolder f;
            PinnedImage img;
            LuksImage luks;
            KestError why;
            if (!PinFolder(folder_.c_str(), f) || !PinImage(f, img) || !AttachLuksImage(img, false, luks))
                ::_exit(3);
            ::_exit(ChangeEncryptedPassword(luks.loop.node(), oldPassword, newPassword, &why) ? 0 : 1);
        }
        // The default of -1 ms means no timed kill. A count of 0 or more sleeps that long and then
        // sends SIGKILL, whether or not the child is still running.
        if (killAfter.count() >= 0) {
            std::this_thread::sleep_for(killAfter);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The child's loop device goes with its last holder (autoclear).
        struct stat st {};
        ::stat(image().c_str(), &st);
        for (int i = 0; i < 500 && os::FindLoopByBacking(st.st_dev, st.st_ino); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return status;
    }

    bool ImageHeldByLoop()
    {
        struct stat st {};
        return ::stat(image().c_str(), &st) == 0 && os::FindLoopByBacking(st.st_dev, st.st_ino);
    }
};

TEST_F(EncryptedImageTest, NewImageHoldsLuksAtItsOffsetAndNothingPastIt)
{
    SKIP_WITHOUT_DRIVE();
    MakeImage(folder_, "first pw");
    auto head = ReadBytes(image(), 0, kHeaderSize);
    ASSERT_EQ(head.size(), kHeaderSize);
    EXPECT_TRUE(IsEncryptedHeader(head.data()));
    // LUKS2's magic right at the offset, nowhere a tool probes at the start.
    auto luksMagic = ReadBytes(image(), kLuksOffset, 6);
    // The LUKS2 magic is 6 bytes, including two non-ASCII ones. It must sit at kLuksOffset and
    // must not be at byte 0, where tools probe first.
    EXPECT_EQ(std::string(luksMagic.begin(), luksMagic.end()), std::string("LUKS\xba\xbe", 6));
    auto start = ReadBytes(image(), 0, 6);
    EXPECT_NE(std::string(start.begin(), start.end()), std::string("LUKS\xba\xbe", 6));
    int slots = 0;
    EXPECT_TRUE(Opens(folder_, "first pw", &slots));
    EXPECT_EQ(slots, 1);
    // Passwords are compared case for case: "First pw" must not open a slot set with "first pw".
    EXPECT_FALSE(Opens(folder_, "First pw"));
    // The encrypted data area was never written: the first open formats it.
    PinnedFolder f;
    PinnedImage img;
    LuksImage luks;
    ASSERT_TRUE(PinFolder(folder_.c_str(), f) && PinImage(f, img) && AttachLuksImage(img, true, luks));
    // The data segment starts kLuksOffset plus the LUKS data offset into the file.
    const off_t dataFrom = static_cast<off_t>(kLuksOffset + LuksDataOffsetBytes(luks.luks));
    EXPECT_GE(LuksDataOffsetBytes(luks.luks), 1u << 20);
    errno = 0;
    // SEEK_DATA failing with ENXIO means the file holds no data at or past dataFrom: every byte
    // there is still a hole.
    EXPECT_EQ(::lseek(img.fd.get(), dataFrom, SEEK_DATA), -1);
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(EncryptedImageTest, ProgramsKnowingOnlyPlainVaultsRefuseItAsWrongPassword)
{
    SKIP_WITHOUT_DRIVE();
    MakeImage(folder_, kInitialPassword);
    const uint64_t before = FileDigest(image());
    for (const char* typed : {kInitialPassword, "", "anything"}) {
        KestError why;
        VaultContext& ctx = GetVaultContext();
        ctx.bMounted = 0;
        // bMounted is cleared before each try, so the plain-only open really attempts the image.
        // Each attempt must fail with WrongPassword and leave no loop device behind.
        EXPECT_EQ(OpenKestPlainOnly(ctx, folder_.c_str(), typed, &why), 0) << typed;
        EXPECT_EQ(why.reason, KestReason::WrongPassword) << typed << ": " << ReasonText(why);
        EXPECT_FALSE(ImageHeldByLoop());
    }
    EXPECT_EQ(FileDigest(image()), before) << "the refused opens changed the image";
    // Their check and repair refuse it too, saying why, and change nothing.
    int clean = 1;
    KestError why;
    // clean starts at 1, so a check that returns without touching it cannot pass for a clean
    // result by accident. The refusal itself is tested through the reason.
    EXPECT_EQ(CheckKest(GetVaultContext(), folder_.c_str(), clean, nullptr, &why), 0);
    EXPECT_EQ(why.reason, KestReason::EncryptedVault);
    why = KestError();
    EXPECT_EQ(RepairKest(GetVaultContext(), folder_.c_str(), kInitialPassword, nullptr, &why), 0);
    EXPECT_EQ(why.reason, KestReason::EncryptedVault);
    EXPECT_EQ(FileDigest(image()), before);
}

TEST_F(EncryptedImageTest, WithoutDmCryptNothingIsCreatedOrChanged)
{
    SKIP_WITHOUT_DRIVE();
    std::string whyNot;
    // This test is only for kernels without dm-crypt. Where dm-crypt exists the refusal path
    // cannot be reached.
    if (KernelHasDmCrypt(&whyNot))
        GTEST_SKIP() << "this kernel has dm-crypt; the refusal is for kernels without";
    // The command line's --encrypt: refused with the reason, no image made.
    CliResult made = RunCli({"open", folder_, "--size", "1", "--encrypt", "--yes", "--password-stdin"}, "pw\npw\n");
    EXPECT_EQ(made.status, 1) << made.out << made.err;
    EXPECT_NE(made.err.find(texts::kEncryptUnavailable), std::string::npos) << made.err;
    EXPECT_NE(made.err.find("dm-crypt"), std::string::npos) << made.err;
    struct stat st {};
    EXPECT_NE(::stat(image().c_str(), &st), 0) << "an image was left behind";
    // An encrypted image from elsewhere: the open says why, and leaves it.
    MakeImage(folder_, "pw");
    const uint64_t before = FileDigest(image());
    CliResult opened = RunCli({"open", folder_, "--password-stdin"}, "pw\n");
    EXPECT_EQ(opened.status, 1);
    EXPECT_NE(opened.err.find("dm-crypt"), std::string::npos) << opened.err;
    EXPECT_FALSE(ImageHeldByLoop());
    EXPECT_EQ(FileDigest(image()), before);
}

TEST_F(EncryptedImageTest, PasswordChangeStoppedAtEachStepLeavesOldOrNew)
{
    SKIP_WITHOUT_DRIVE();
    // The image is removed and made again for each step, so every step starts from a vault with
    // only the old password.
    for (const PasswordStep& c : kPasswordSteps) {
        SCOPED_TRACE(c.step);
        ::unlink(image().c_str());
        MakeImage(folder_, "old pw");
        int status = ChangeInChild("old pw", "new pw", c.step);
        // The child must die of SIGKILL. A normal exit would mean the fault point was never
        // reached and the flags below would test nothing.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the fault point was not reached";
        EXPECT_EQ(Opens(folder_, "old pw"), c.oldOpens);
        EXPECT_EQ(Opens(folder_, "new pw"), c.newOpens);
    }
    // A change that runs to its end leaves one slot, the new password's.
    ::unlink(image().c_str());
    MakeImage(folder_, "old pw");
    int status = ChangeInChild("old pw", "new pw", nullptr);
    // Without a fault point the child must exit 0, and afterwards only the new password's slot is
    // left.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int slots = 0;
    EXPECT_TRUE(Opens(folder_, "new pw", &slots));
    EXPECT_EQ(slots, 1);
    EXPECT_FALSE(Opens(folder_, "old pw"));
}

TEST_F(EncryptedImageTest, PasswordChangeKilledAtAnyMomentLeavesAPasswordThatOpens)
{
    SKIP_WITHOUT_DRIVE();
    MakeImage(folder_, "pw-0");
    std::string current = "pw-0";
    // The kills fall at 20, 40 … 240 ms into each change. Some land mid-change and some after it
    // has finished, and the child's status is not checked.
    for (int i = 1; i <= 12; ++i) {
        const std::string next = "pw-" + std::to_string(i);
        ChangeInChild(current.c_str(), next.c_str(), nullptr, std::chrono::milliseconds(i * 20));
        // The password in use moves on only when the new one opens. If a kill left the old one,
        // the next round changes from it again.
        const bool oldOpens = Opens(folder_, current.c_str());
        const bool newOpens = Opens(folder_, next.c_str());
        ASSERT_TRUE(oldOpens || newOpens) << "killed after " << i * 20 << " ms: neither password opens";
        if (newOpens)
            current = next;
    }
    EXPECT_FALSE(ImageHeldByLoop());
}

TEST_F(EncryptedImageTest, WrongOldPasswordChangesNothing)
{
    SKIP_WITHOUT_DRIVE();
    MakeImage(folder_, "right");
    const uint64_t before = FileDigest(image());
    {
        PinnedFolder f;
        PinnedImage img;
        LuksImage luks;
        ASSERT_TRUE(PinFolder(folder_.c_str(), f) && PinImage(f, img) && AttachLuksImage(img, false, luks));
        KestError why;
        EXPECT_EQ(ChangeEncryptedPassword(luks.loop.node(), "wrong", "new", &why), 0);
        EXPECT_EQ(why.reason, KestReason::WrongPassword);
    }
    EXPECT_EQ(FileDigest(image()), before);
    EXPECT_TRUE(Opens(folder_, "right"));
}

// ---------------------------------------------------------------------------
// The header backup.

class HeaderBackupTest : public EncryptedImageTest {
protected:
    int Backup(const std::string& file, KestError& why)
    {
        return BackupKestHeader(GetVaultContext(), folder_.c_str(), file.c_str(), &why);
    }
    int Restore(const std::string& file, KestError& why)
    {
        return RestoreKestHeader(GetVaultContext(), folder_.c_str(), file.c_str(), &why);
    }
    // Zeroes both copies of the LUKS2 header: the vault cannot be opened.
    void DestroyHeader()
    {
        // Zeroing the 64 KiB that start at kLuksOffset removes the LUKS2 header. fsync makes sure
        // the damage is on disk before Opens attaches the image.
        int fd = ::open(image().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::vector<char> zeros(64 * 1024, 0);
        ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(kLuksOffset)),
                  static_cast<ssize_t>(zeros.size()));
        ::fsync(fd);
        ::close(fd);
    }
};

TEST_F(HeaderBackupTest, RestoreBringsBackADestroyedHeader)
{
    SKIP_WITHOUT_DRIVE();
    MakeImage(folder_, "pw");
    TempDir elsewhere;
    const std::string file = elsewhere / "kest-header.bak";
    KestError why;
    ASSERT_EQ(Backup(file, why), 1) << ReasonText(why);
    struct stat st {};
    // lstat checks the name itself, so a symbolic link in place of the backup would fail the
    // regular-file check.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a backup opens the vault with its password: the user's alone";
    // A LUKS2 header area is larger than 16 KiB, so a smaller backup could not hold it.
    EXPECT_GT(st.st_size, 16384);

    DestroyHeader();
    EXPECT_FALSE(Opens(folder_, "pw"));
    why = KestError();
    ASSERT_EQ(Restore(file, why), 1) << ReasonText(why);
    EXPECT_TRUE(Opens(folder_, "pw"));
    EXPECT_FALSE(ImageHeldByLoop());
}

namespace {

// What /tmp and /var/tmp hold now.
std::set<std::string> TempEntries()
{
    std::set<std::string> names;
    // The sets hold full paths, so an entry in /tmp and an entry in /var/tmp with the same name
    // stay apart.
    for (const char* dir : {"/tmp", "/var/tmp"})
        for (const auto& e : std::filesystem::directory_iterator(dir))
            names.insert(e.path());
    return names;
}

} // namespace

// A backup or restore killed while root holds a copy of the header leaves no
// copy anywhere: it lived in memory only.
TEST_F(HeaderBackupTest, KilledHalfWayLeavesNoCopyOfTheHeader)
{
    SKIP_WITHOUT_DRIVE();
    MakeImage(folder_, "pw");
    TempDir elsewhere;
    const std::string file = elsewhere / "kest-header.bak";
    KestError why;
    ASSERT_EQ(Backup(file, why), 1) << ReasonText(why);
    const std::string partial = elsewhere / "killed.bak";
    // "backup.made" kills a backup into a new file. "restore.copied" kills a restore from the good
    // backup made just before.
    for (const char* step : {"backup.made", "restore.copied"}) {
        const std::set<std::string> before = TempEntries();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("ORVKEST_FAULT_AT", step, 1);
            KestError e;
            const bool backup = std::string(step) == "backup.made";
            ::_exit((backup ? Backup(partial, e) : Restore(file, e)) ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << step << ": the fault point did not end the process";
        std::string left;
        // Entries that existed before the fork, and any path containing "orvkest-test-", are not
        // counted. Anything else that is new was left by the killed child.
        for (const auto& name : TempEntries())
            if (!before.count(name) && name.find("orvkest-test-") == std::string::npos)
                left += name + " ";
        EXPECT_EQ(left, "") << step << ": left behind";
        struct stat st {};
        // The backup target must not exist after either step. A killed backup leaves no
        // half-written file.
        EXPECT_NE(::lstat(partial.c_str(), &st), 0) << step << ": a partial backup was written";
    }
    // The vault still opens with its password, so the killed restore did not damage the header.
    EXPECT_TRUE(Opens(folder_, "pw"));
}

TEST_F(HeaderBackupTest, HostileOrWrongFilesAreRefusedAndChangeNothing)
{
    SKIP_WITHOUT_DRIVE();
    MakeImage(folder_, "pw");
    TempDir elsewhere;
    // Another vault's backup.
    TempDir otherFolder;
    MakeImage(otherFolder.path(), "pw");
    const std::string foreign = elsewhere / "foreign.bak";
    {
        KestError why;
        // A backup of a second vault's header is made first. Restoring it into this vault must be
        // refused as a bad backup, because it belongs to another vault.
        ASSERT_EQ(BackupKestHeader(GetVaultContext(), otherFolder.path().c_str(), foreign.c_str(), &why), 1)
            << ReasonText(why);
    }
    const std::string existing = elsewhere / "existing";
    WriteFile(existing, "keep me");
    const std::string target = elsewhere / "target";
    WriteFile(target, "keep me too");
    const std::string link = elsewhere / "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = elsewhere / "fifo";
    // Nothing ever writes to the FIFO. A restore that opened it and waited for data could block,
    // which the 30 s check on each case would report.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string junk = elsewhere / "junk";
    WriteFile(junk, std::string(100000, 'x'));

    const uint64_t before = FileDigest(image());
    struct Case {
        const char* name;
        bool backup;
        std::string file;
        KestReason reason;
    };
    // A backup refuses any existing name, including a link, with FileExists. A restore refuses a
    // link with AccessDenied, and a FIFO, junk or another vault's header with BadHeaderBackup.
    const Case cases[] = {
        {"backup over an existing file", true, existing, KestReason::FileExists},
        {"backup through a link", true, link, KestReason::FileExists},
        {"restore from a FIFO", false, fifo, KestReason::BadHeaderBackup},
        {"restore through a link", false, link, KestReason::AccessDenied},
        {"restore from junk", false, junk, KestReason::BadHeaderBackup},
        {"restore another vault's header", false, foreign, KestReason::BadHeaderBackup},
    };
    for (const Case& c : cases) {
        KestError why;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(c.backup ? Backup(c.file, why) : Restore(c.file, why), 0) << c.name;
        EXPECT_EQ(why.reason, c.reason) << c.name << ": " << ReasonText(why);
        // The time check runs only after the call has returned. It flags a call that was slow to
        // give up.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.name << " hung";
    }
    EXPECT_EQ(ReadFile(existing), "keep me");
    EXPECT_EQ(ReadFile(target), "keep me too");
    EXPECT_EQ(FileDigest(image()), before);
    EXPECT_TRUE(Opens(folder_, "pw"));

    // A plain vault has no such header: neither is written.
    TempDir plainFolder;
    // A plain vault is made and its header is replaced with a disguised NTFS one. Both header
    // commands must then refuse it with NotEncrypted.
    ASSERT_EQ(InitKest(GetVaultContext(), plainFolder.path().c_str(), 1), 1);
    unsigned char plain[kHeaderSize] = {};
    plain[0] = 0xEB;
    std::memcpy(plain + 3, "NTFS", 4);
    DisguiseHeader(plain);
    ASSERT_EQ(WriteKSTHeadByFile((plainFolder.path() + "/" + kImgFileName).c_str(), plain), 1);
    KestError why;
    EXPECT_EQ(RestoreKestHeader(GetVaultContext(), plainFolder.path().c_str(), foreign.c_str(), &why), 0);
    EXPECT_EQ(why.reason, KestReason::NotEncrypted);
    why = KestError();
    EXPECT_EQ(BackupKestHeader(GetVaultContext(), plainFolder.path().c_str(), (elsewhere / "p.bak").c_str(), &why), 0);
    EXPECT_EQ(why.reason, KestReason::NotEncrypted);
}

// ---------------------------------------------------------------------------
// The whole life of an encrypted vault, through the command line (dm-crypt).

class EncryptedVaultTest : public EncryptedImageTest {
protected:
    void TearDown() override
    {
        // The CLI close goes first, then LuksCloseVaultMapping removes any mapping a failed test
        // left, so the base teardown meets no mapping.
        RunCli({"close"});
        LuksCloseVaultMapping();
        EncryptedImageTest::TearDown();
    }

    // The vault's mapping or its loop device.
    bool AnythingLeft()
    {
        struct stat st {};
        // Either the device-mapper node of the vault's mapping or a loop device attached to the
        // vault counts as left over.
        return ::stat(("/dev/mapper/" + VaultMapperName()).c_str(), &st) == 0 || FindVaultAttachment();
    }

    void Create(const std::string& password)
    {
        // The password is written twice: one line for the entry and one for the confirmation.
        CliResult made = RunCli({"open", folder_, "--size", "1", "--encrypt", "--yes", "--password-stdin"},
                                password + "\n" + password + "\n");
        ASSERT_EQ(made.status, 0) << made.out << made.err;
    }

    std::string StatusField(const std::string& key)
    {
        CliResult st = RunCli({"status"});
        // Status output is read line by line. For example, "state: open\n" with key "state" finds
        // the key at 0 and takes 4 characters from offset 7, giving "open". A missing key gives an
        // empty string.
        size_t at = st.out.find(key + ": ");
        if (at == std::string::npos)
            return {};
        size_t end = st.out.find('\n', at);
        // When the value is on the last line without a newline, end is npos and the count is huge,
        // so substr takes the rest of the output.
        return st.out.substr(at + key.size() + 2, end - at - key.size() - 2);
    }

    // True when the image, past sector 0, holds `text` anywhere.
    bool ImageHolds(const std::string& text)
    {
        std::ifstream in(image(), std::ios::binary);
        // The search starts after sector 0, so the header's own bytes are never searched.
        in.seekg(static_cast<std::streamoff>(kHeaderSize));
        std::string window;
        std::vector<char> buf(1 << 20);
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            std::streamsize n = in.gcount();
            if (n <= 0)
                break;
            window.append(buf.data(), static_cast<size_t>(n));
            if (window.find(text) != std::string::npos)
                return true;
            // Only the last text.size() bytes are kept between 1 MiB reads, so a match split
            // across two reads is still found while the window stays small.
            window.erase(0, window.size() > text.size() ? window.size() - text.size() : 0);
        }
        return false;
    }
};

TEST_F(EncryptedVaultTest, FilesSurviveACloseAndNoPlaintextReachesTheImage)
{
    SKIP_WITHOUT_DRIVE();
    SKIP_WITHOUT_DM_CRYPT();
    Create("vault pw");
    EXPECT_EQ(StatusField("state"), "open");
    EXPECT_EQ(StatusField("encrypted"), "yes");
    // The pid makes the marker unique to this run, so leftovers from an earlier run cannot match
    // it.
    const std::string marker = "OrvKest-plaintext-marker-" + std::to_string(::getpid()) + "-7f3a";
    std::string content;
    // The marker is repeated until the content reaches 1 MiB, so plaintext leaking onto the image
    // would be found in many places.
    while (content.size() < (1 << 20))
        content += marker + "\n";
    WriteFile(mountPoint_ + "/secret.txt", content);
    ::sync();
    // While open, the plaintext is there to read through the drive only.
    EXPECT_FALSE(ImageHolds(marker));
    ASSERT_EQ(RunCli({"close"}).status, 0);
    EXPECT_FALSE(AnythingLeft()) << "the mapping or the loop device outlived the close";
    EXPECT_FALSE(ImageHolds(marker)) << "plaintext in the closed image";
    auto head = ReadBytes(image(), 0, kHeaderSize);
    EXPECT_TRUE(IsEncryptedHeader(head.data()));

    CliResult reopened = RunCli({"open", folder_, "--password-stdin"}, "vault pw\n");
    ASSERT_EQ(reopened.status, 0) << reopened.err;
    EXPECT_EQ(ReadFile(mountPoint_ + "/secret.txt"), content);
    ASSERT_EQ(RunCli({"close"}).status, 0);
    EXPECT_FALSE(AnythingLeft());
}

// The trim of a close reaches an encrypted vault's image only where the
// vault was made to pass discards (open --trim): without the choice its
// deleted files keep their space, and its free blocks do not show.
TEST_F(EncryptedVaultTest, TrimReachesTheImageOnlyWhereTheVaultAllowsIt)
{
    SKIP_WITHOUT_DRIVE();
    SKIP_WITHOUT_DM_CRYPT();
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "made with --trim" : "made without --trim");
        ::unlink(image().c_str());
        // Each pass recreates the vault, once without and once with --trim, so the two runs can be
        // compared from the same starting size.
        std::vector<std::string> args{"open", folder_, "--size", "1", "--encrypt", "--yes", "--password-stdin"};
        if (allow)
            args.push_back("--trim");
        CliResult made = RunCli(args, "trim pw\ntrim pw\n");
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        ::sync();
        // `before` is the allocated size of the new vault. The 48 MiB file must then add more than
        // 40 MiB, which proves it reached the image before the delete.
        const uint64_t before = AllocatedBytes(image());
        WriteFile(mountPoint_ + "/gone.bin", std::string(48 << 20, 'x'));
        ::sync();
        ASSERT_GT(AllocatedBytes(image()), before + (40u << 20)) << "the file did not reach the image";
        ASSERT_EQ(::unlink((mountPoint_ + "/gone.bin").c_str()), 0);
        ASSERT_EQ(RunCli({"close"}).status, 0);
        EXPECT_FALSE(AnythingLeft());
        // With --trim the close's trim must bring allocation back within 8 MiB of the start.
        // Without it the space stays allocated above the 40 MiB mark.
        if (allow)
            EXPECT_LT(AllocatedBytes(image()), before + (8u << 20)) << "the trim did not reach the image";
        else
            EXPECT_GT(AllocatedBytes(image()), before + (40u << 20)) << "discards passed the mapping unasked";
        // A reopen after each pass shows that the trimmed or untrimmed image still opens with its
        // password.
        CliResult reopened = RunCli({"open", folder_, "--password-stdin"}, "trim pw\n");
        ASSERT_EQ(reopened.status, 0) << reopened.err;
        ASSERT_EQ(RunCli({"close"}).status, 0);
    }
}

TEST_F(EncryptedVaultTest, WrongPasswordChangesNothing)
{
    SKIP_WITHOUT_DRIVE();
    SKIP_WITHOUT_DM_CRYPT();
    Create("right one");
    WriteFile(mountPoint_ + "/a.txt", "a");
    ASSERT_EQ(RunCli({"close"}).status, 0);
    const uint64_t before = FileDigest(image());
    KestError wrong;
    wrong.Set(KestReason::WrongPassword);
    // The wrong tries include the initial password and a change of case. Each must fail with the
    // same open-failed and wrong-password texts a plain vault gives.
    for (const char* typed : {"wrong one", kInitialPassword, "Right one"}) {
        CliResult r = RunCli({"open", folder_, "--password-stdin"}, std::string(typed) + "\n");
        EXPECT_EQ(r.status, 1) << typed;
        // As for a plain vault: the open failed, because of the password.
        EXPECT_NE(r.err.find(texts::kOpenFailed), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(ReasonText(wrong)), std::string::npos) << r.err;
        EXPECT_FALSE(AnythingLeft()) << typed;
    }
    EXPECT_EQ(FileDigest(image()), before) << "a refused open changed the image";
    // The plain-only open path refuses it the same way.
    KestError why;
    GetVaultContext().bMounted = 0;
    EXPECT_EQ(OpenKestPlainOnly(GetVaultContext(), folder_.c_str(), kInitialPassword, &why), 0);
    EXPECT_EQ(why.reason, KestReason::WrongPassword);
    EXPECT_EQ(FileDigest(image()), before);
}

TEST_F(EncryptedVaultTest, PasswordChangeWhileOpenRewrapsTheKey)
{
    SKIP_WITHOUT_DRIVE();
    SKIP_WITHOUT_DM_CRYPT();
    Create("before");
    WriteFile(mountPoint_ + "/kept.txt", "kept");
    // The stdin lines are the old password, the new one and its confirmation. A wrong old password
    // must fail before anything is written.
    CliResult wrongOld = RunCli({"passwd", "--password-stdin"}, "nope\nafter\nafter\n");
    EXPECT_EQ(wrongOld.status, 1);
    CliResult changed = RunCli({"passwd", "--password-stdin"}, "before\nafter\nafter\n");
    ASSERT_EQ(changed.status, 0) << changed.err;
    ASSERT_EQ(RunCli({"close"}).status, 0);
    int slots = 0;
    EXPECT_FALSE(Opens(folder_, "before"));
    EXPECT_TRUE(Opens(folder_, "after", &slots));
    EXPECT_EQ(slots, 1);
    CliResult reopened = RunCli({"open", folder_, "--password-stdin"}, "after\n");
    ASSERT_EQ(reopened.status, 0) << reopened.err;
    // The file still reading back after the change shows that only the key slot was rewrapped and
    // the volume key stayed the same.
    EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept") << "the volume key changed";
}

TEST_F(EncryptedVaultTest, BusyCloseKeepsEverythingThenCloses)
{
    SKIP_WITHOUT_DRIVE();
    SKIP_WITHOUT_DM_CRYPT();
    Create("pw");
    WriteFile(mountPoint_ + "/held.txt", "held");
    {
        HolderPlan plan;
        plan.comm = "kestholder";
        plan.holdFile = mountPoint_ + "/held.txt";
        // While the holder keeps the file open, close fails, names the holder's comm and leaves
        // the vault open. The holder ends when this block ends.
        BusyProcess holder(plan);
        ASSERT_TRUE(holder.ready());
        CliResult busy = RunCli({"close"});
        EXPECT_EQ(busy.status, 1);
        EXPECT_NE(busy.err.find("kestholder"), std::string::npos) << busy.err;
        EXPECT_EQ(StatusField("state"), "open");
        EXPECT_EQ(ReadFile(mountPoint_ + "/held.txt"), "held");
    }
    CliResult closed = RunCli({"close"});
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_FALSE(AnythingLeft());
}

TEST_F(EncryptedVaultTest, CheckAndRepairWorkOnTheUnlockedVolume)
{
    SKIP_WITHOUT_DRIVE();
    SKIP_WITHOUT_DM_CRYPT();
    Create("pw");
    WriteFile(mountPoint_ + "/f.txt", "f");
    ASSERT_EQ(RunCli({"close"}).status, 0);
    // check of a closed encrypted vault needs its password. A wrong one must fail with the
    // wrong-password text.
    CliResult wrong = RunCli({"check", folder_, "--password-stdin"}, "bad\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find(texts::kWrongPassword), std::string::npos) << wrong.err;
    CliResult check = RunCli({"check", folder_, "--password-stdin"}, "pw\n");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find(texts::kCheckClean), std::string::npos) << check.out;
    CliResult repair = RunCli({"repair", folder_, "--password-stdin"}, "pw\n");
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    // repair of a closed vault leaves no mapping or loop device behind.
    EXPECT_FALSE(AnythingLeft());
    CliResult reopened = RunCli({"open", folder_, "--password-stdin"}, "pw\n");
    ASSERT_EQ(reopened.status, 0) << reopened.err;
    EXPECT_EQ(ReadFile(mountPoint_ + "/f.txt"), "f");
}

TEST_F(EncryptedVaultTest, CrashAtEachStepOfTheFirstOpenLeavesAVaultThatOpens)
{
    SKIP_WITHOUT_DRIVE();
    SKIP_WITHOUT_DM_CRYPT();
    for (const char* step : {"open.attached", "open.unlocked", "open.formatted"}) {
        SCOPED_TRACE(step);
        ::unlink(image().c_str());
        CliResult killed = RunCli({"open", folder_, "--size", "1", "--encrypt", "--yes", "--password-stdin"},
                                  "pw\npw\n", {std::string("ORVKEST_FAULT_AT=") + step});
        // A killed CLI run shows as status 128 + SIGKILL. Anything else means the fault point was
        // not reached.
        ASSERT_EQ(killed.status, 128 + SIGKILL) << "the fault point was not reached: " << killed.err;
        // A close takes away what the killed open left (a loop device, a
        // mapping, a mount); the next open opens the vault.
        CliResult closed = RunCli({"close"});
        ASSERT_EQ(closed.status, 0) << closed.err;
        EXPECT_FALSE(AnythingLeft());
        CliResult opened = RunCli({"open", folder_, "--password-stdin"}, "pw\n");
        ASSERT_EQ(opened.status, 0) << opened.err;
        // The file name stays the same for each step, but its content is the step name. Reading it
        // back after a reopen proves that this pass's write survived.
        WriteFile(mountPoint_ + "/after.txt", step);
        ASSERT_EQ(RunCli({"close"}).status, 0);
        EXPECT_FALSE(AnythingLeft());
        CliResult again = RunCli({"open", folder_, "--password-stdin"}, "pw\n");
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(ReadFile(mountPoint_ + "/after.txt"), step);
        ASSERT_EQ(RunCli({"close"}).status, 0);
    }
}

TEST_F(EncryptedVaultTest, PasswordChangeOfTheOpenVaultKilledAtEachStep)
{
    SKIP_WITHOUT_DRIVE();
    SKIP_WITHOUT_DM_CRYPT();
    Create("old pw");
    WriteFile(mountPoint_ + "/kept.txt", "kept");
    std::string current = "old pw";
    for (const PasswordStep& c : kPasswordSteps) {
        SCOPED_TRACE(c.step);
        CliResult opened = RunCli({"open", folder_, "--password-stdin"}, current + "\n");
        // The vault can already be open, since Create leaves it open for the first step. A failed
        // open is then accepted as long as the status still says open.
        ASSERT_TRUE(opened.status == 0 || StatusField("state") == "open") << opened.err;
        const std::string next = std::string("new pw ") + c.step;
        // The passwd input is current, next and next: the old password, the new one and its
        // confirmation.
        CliResult killed = RunCli({"passwd", "--password-stdin"}, current + "\n" + next + "\n" + next + "\n",
                                  {std::string("ORVKEST_FAULT_AT=") + c.step});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << "the fault point was not reached: " << killed.err;
        ASSERT_EQ(RunCli({"close"}).status, 0);
        EXPECT_EQ(Opens(folder_, current.c_str()), c.oldOpens);
        EXPECT_EQ(Opens(folder_, next.c_str()), c.newOpens);
        // After the close, the password used in the next round is whichever one this step left
        // working.
        if (c.newOpens)
            current = next;
    }
    CliResult reopened = RunCli({"open", folder_, "--password-stdin"}, current + "\n");
    ASSERT_EQ(reopened.status, 0) << reopened.err;
    EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept");
}

} // namespace

namespace {

// Grown or shrunk and killed at one of the resize's steps; each changes the
// size the one before left.
struct EncryptedResizeStep {
    // A target size in GB and the fault step at which that resize is killed.
    unsigned toGB;
    const char* step;
};
// Starting from the 1 GB vault made by Create, the sizes go 1 → 3 → 4 → 2 → 1. Growth is cut at
// the extension, the next resizes at the volume resize, and the last shrink at the cut.
const EncryptedResizeStep kEncryptedResizeSteps[] = {
    {3, "resize.extended"},
    {4, "resize.resized"},
    {2, "resize.resized"},
    {1, "resize.cut"},
};

} // namespace

// The encrypted vault grows and shrinks with its files and its password:
// the LUKS2 data segment follows the file, the volume fills the segment. A
// wrong password changes nothing; a resize
// killed at each step leaves a vault that opens with its files, and the
// same resize again finishes it.
TEST_F(EncryptedVaultTest, ResizeKeepsTheFilesAndSurvivesAKillAtEachStep)
{
    SKIP_WITHOUT_DRIVE();
    SKIP_WITHOUT_DM_CRYPT();
    if (os::FindProgram("ntfsresize").empty())
        GTEST_SKIP() << "ntfsresize is not installed (Debian package ntfs-3g)";
    Create("pw");
    WriteFile(mountPoint_ + "/kept.txt", "kept through the resize");
    ASSERT_EQ(RunCli({"close"}).status, 0);
    // Every resize passes --yes so it does not stop to ask. An optional env list lets a fault
    // point be set for one run.
    auto resize = [&](unsigned gb, const std::string& password, std::vector<std::string> env = {}) {
        // --yes: the virtual machines' folders are small for the growth.
        return RunCli({"resize", std::to_string(gb), folder_, "--password-stdin", "--yes"}, password + "\n", env);
    };
    auto expectOpensAt = [&](uint64_t gb) {
        CliResult opened = RunCli({"open", folder_, "--password-stdin"}, "pw\n");
        ASSERT_EQ(opened.status, 0) << opened.err;
        EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept through the resize");
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(mountPoint_.c_str(), &vfs), 0);
        // The volume's size is its block count times its fragment size, as statvfs reports them.
        const uint64_t volume = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        EXPECT_LE(volume, gb << 30);
        // For 3 GB the volume must lie between 3,154,116,608 bytes (3 << 30 minus 64 << 20) and
        // 3,221,225,472 bytes (3 << 30).
        EXPECT_GE(volume, (gb << 30) - (64u << 20)) << "the volume does not fill the grown vault";
        ASSERT_EQ(RunCli({"close"}).status, 0);
        EXPECT_FALSE(AnythingLeft());
    };

    // This digest is compared after the wrong-password resize, which must not change a byte of the
    // image.
    const uint64_t before = FileDigest(image());
    CliResult wrong = resize(3, "bad");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find(texts::kWrongPassword), std::string::npos) << wrong.err;
    EXPECT_EQ(FileDigest(image()), before) << "a wrong password changed the image";

    for (const EncryptedResizeStep& c : kEncryptedResizeSteps) {
        SCOPED_TRACE(std::string(c.step) + " to " + std::to_string(c.toGB) + " GB");
        CliResult killed = resize(c.toGB, "pw", {std::string("ORVKEST_FAULT_AT=") + c.step});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << "the fault point was not reached: " << killed.err;
        // The same resize run again without a fault point must finish the work the killed one
        // started.
        CliResult again = resize(c.toGB, "pw");
        ASSERT_EQ(again.status, 0) << again.err;
        // toGB is widened before the shift. As a 32-bit unsigned, 4 << 30 would overflow to 0,
        // while as uint64_t it is 4,294,967,296.
        EXPECT_EQ(FileSize(image()), static_cast<uint64_t>(c.toGB) << 30);
        EXPECT_FALSE(AnythingLeft());
        ASSERT_NO_FATAL_FAILURE(expectOpensAt(c.toGB));
    }
    // After all the resizes and kills, a check with the password must find the vault clean.
    CliResult check = RunCli({"check", folder_, "--password-stdin"}, "pw\n");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}
