// SPDX-License-Identifier: GPL-3.0-or-later
// Drive B: for real: loop devices, ntfs-3g mounts, mkntfs. Needs root.

#include "TestSupport.h"
#include "commands/KestTexts.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "image/KestImage.h"
#include "vault/Sectors.h"
#include "drive/Drive.h"
#include "vdisk/LoopDevice.h"
#include "vdisk/VDisk.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

using namespace testsupport;

namespace {

// 256 MiB (256 × 1,048,576 = 268,435,456 bytes) is the default size of a test image. ftruncate
// only sets the length, so the file stays sparse and takes no disk space until a format or a file
// writes into it.
constexpr uint64_t kImageBytes = 256ull << 20;

} // namespace

// Each test gets a vault image path inside the fixture's folder. It also gets the process-wide
// vault context and a capture of the program's trace lines, so a test can check which path the
// drive code took.
class DriveTest : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        // This path is built from folder_, so it is set only after DriveFixture::SetUp has run.
        image_ = folder_ + "/" + kImgFileName;
    }

    // A blank sparse image, as a new vault's volume before its format.
    void MakeBlankImage(uint64_t bytes = kImageBytes)
    {
        // There is no O_TRUNC. A file already at the path keeps its content, and ftruncate then
        // cuts or extends it to exactly `bytes`.
        os::UniqueFd fd(::open(image_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(bytes)), 0);
    }

    // Attach, format and mount a blank image: an open vault.
    void AttachFormatted()
    {
        MakeBlankImage();
        // AttachImgFile reports success as 1. The test passes 0 for both trailing arguments.
        ASSERT_EQ(AttachImgFile(image_.c_str(), ctx_, 0, 0), 1);
        // Checking that the volume is not NTFS before the format proves that the later
        // IsNtfsVolume result comes from FormatVirtualDisk, not from an earlier run.
        ASSERT_FALSE(IsNtfsVolume(DriveName().c_str())) << "a blank volume is not NTFS";
        ASSERT_EQ(FormatVirtualDisk(ctx_), 1);
        ASSERT_TRUE(IsNtfsVolume(DriveName().c_str()));
        // The test marks the vault open itself, so a later DetachVirtualDisk treats it as an open
        // vault with a mount to take down.
        ctx_.bMounted = 1;
    }

    bool VaultAttached() { return FindVaultAttachment(nullptr, image_.c_str()); }

    // This is a reference to the single context the drive functions share, so a change to bMounted
    // here is seen by every later call in the test.
    VaultContext& ctx_ = GetVaultContext();
    std::string image_;
    TraceCapture trace_;
};

TEST_F(DriveTest, FormattedVaultKeepsItsFilesAcrossDetachAndAttach)
{
    SKIP_WITHOUT_DRIVE();
    AttachFormatted();
    std::string label;
    EXPECT_EQ(ProbeSignature(VolumeName(), nullptr, &label), Signature::Ntfs);
    EXPECT_EQ(label, kVolumeLabel);
    WriteFile(mountPoint_ + "/notes.txt", "kept in the vault");

    // Passing true forces the detach. The unforced form (false) does nothing when bMounted is 0,
    // as UnforcedDetachOfAClosedVaultTouchesNothing shows.
    EXPECT_EQ(DetachVirtualDisk(ctx_, true), DETACH_RAN);
    EXPECT_EQ(ctx_.bMounted, 0u);
    EXPECT_FALSE(VaultAttached());
    EXPECT_FALSE(TopMountAt(mountPoint_));
    EXPECT_FALSE(std::filesystem::exists(mountPoint_)) << "the folder the program made goes away again";
    // None of these call names may appear in the trace of a successful detach.
    for (const char* bad : {"DeviceIoControl1", "DeviceIoControl2", "DeviceIoControl3", "DeviceIoControl4", "DefineDosDevice"})
        EXPECT_FALSE(trace_.Mentions(bad)) << bad;

    // Re-attaching the same image mounts it again at the same place, so the file written before
    // the detach must read back unchanged.
    ASSERT_EQ(AttachImgFile(image_.c_str(), ctx_, 0, 0), 1);
    EXPECT_TRUE(IsNtfsVolume(DriveName().c_str()));
    EXPECT_EQ(ReadFile(mountPoint_ + "/notes.txt"), "kept in the vault");
}

namespace {

// Runs `body` in a child with the given uid and gid; its exit status, or -1.
int AsUser(uid_t uid, gid_t gid, const std::function<int()>& body)
{
    // On a failed fork the caller gets -1, the same value as for a child that did not exit
    // normally.
    pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // Supplementary groups and the gid are dropped before the uid. After setresuid the process
        // no longer has the right to change its groups. Exit code 120 marks a failed drop, which
        // can be told apart from the body's own 0 or 1.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(120);
        ::_exit(body());
    }
    // Only a normal exit yields a status. A child killed by a signal, or a failed waitpid, gives
    // -1. The body's int passes through _exit, so only its low 8 bits survive.
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

// The vault is the desktop user's alone, whichever driver mounts it: its
// root belongs to the user and is closed to everybody else, the user's files
// are the user's, and another user can neither list the vault nor read a
// file in it.
TEST_F(DriveTest, MountedFilesArePrivateToTheDesktopUser)
{
    SKIP_WITHOUT_DRIVE();
    // The drive takes the desktop user's uid and gid from SUDO_UID and SUDO_GID. The odd values
    // 4242 and 4343 cannot be confused with root or the test runner.
    ScopedEnv user("SUDO_UID", "4242");
    ScopedEnv group("SUDO_GID", "4343");
    // The way to the drive is open to everybody, as /media is.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);
    AttachFormatted();
    struct stat st {};
    ASSERT_EQ(::stat(mountPoint_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "nobody but the user may enter the vault";

    const std::string secret = mountPoint_ + "/secret.txt";
    // The child runs as the desktop user with umask 022, so the file is created 0644. O_EXCL makes
    // the open fail unless this call creates the file.
    ASSERT_EQ(AsUser(4242, 4343, [&] {
                  ::umask(022);
                  os::UniqueFd f(::open(secret.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
                  return f && ::write(f.get(), "x", 1) == 1 ? 0 : 1;
              }),
              0)
        << "the user writes into the vault";
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // The file's owner must be the uid that created it, not root.
    EXPECT_EQ(st.st_uid, 4242u);

    // Another user, even in the user's group, gets nowhere.
    EXPECT_EQ(AsUser(4444, 4343, [&] {
                  os::UniqueFd f(::open(secret.c_str(), O_RDONLY | O_CLOEXEC));
                  os::UniqueFd d(::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                  return !f && !d && errno == EACCES ? 0 : 1;
              }),
              0)
        << "another user reached into the vault";
}

TEST_F(DriveTest, AttachWhenTheDriveIsPresentDoesNothing)
{
    SKIP_WITHOUT_DRIVE();
    AttachFormatted();
    // The device name is recorded before the second attach, so the check can prove the attach did
    // not swap the device.
    std::string device = VolumeName();
    trace_.Clear();
    ImageAttachRequest request {};
    // strcpy needs image_ to fit in ImagePath with its terminating NUL. ImagePathLength counts the
    // characters without it.
    std::strcpy(request.ImagePath, image_.c_str());
    request.ImagePathLength = static_cast<uint16_t>(image_.size());
    // An attach while the drive is present still reports success (1). It only traces the existing
    // volume name.
    EXPECT_EQ(AttachVirtualDisk(ctx_, request), 1);
    EXPECT_TRUE(trace_.Contains("磁盘已经存在:VolumeName=[" + device + "]\r\n"));
    EXPECT_EQ(VolumeName(), device);
}

TEST_F(DriveTest, BusyDetachCutsNothingOffAndNamesTheHolder)
{
    SKIP_WITHOUT_DRIVE();
    AttachFormatted();
    WriteFile(mountPoint_ + "/open.txt", "still in use");
    std::string tail = os::FindProgram("tail");
    ASSERT_FALSE(tail.empty());
    // `tail -f` keeps the file open for as long as it runs, which makes the mount busy and gives
    // the detach a process to name.
    os::ChildProcess holder = os::StartProgram({tail, "-f", mountPoint_ + "/open.txt"});
    ASSERT_TRUE(holder.valid());
    // Wait until tail has the file open.
    for (int i = 0; i < 500 && FindBusyHolders(mountPoint_).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    KestError why;
    // A busy mount makes even a forced detach return DETACH_BUSY, and `why` receives the reason
    // and the holders found.
    EXPECT_EQ(DetachVirtualDisk(ctx_, true, &why), DETACH_BUSY);
    EXPECT_EQ(ctx_.bMounted, 1u) << "a refused close leaves the vault open";
    EXPECT_TRUE(IsNtfsVolume(DriveName().c_str()));
    EXPECT_TRUE(VaultAttached());
    EXPECT_EQ(why.reason, KestReason::Busy);
    // BusyProgramNames reduces the holders to their command names. Here that is the single entry
    // "tail".
    EXPECT_EQ(BusyProgramNames(why), std::vector<std::string>{"tail"});
    ASSERT_EQ(why.holders.size(), 1u);
    EXPECT_EQ(why.holders[0].pid, holder.pid());
    EXPECT_TRUE(trace_.Mentions("DetachVirtualDisk:busy pid=[" + std::to_string(holder.pid()) + "] comm=[tail]"));
    EXPECT_EQ(ReadFile(mountPoint_ + "/open.txt"), "still in use");

    // Replacing holder with an empty ChildProcess ends tail. The next forced detach then finds
    // nothing holding the mount.
    holder = os::ChildProcess(); // kills tail
    EXPECT_EQ(DetachVirtualDisk(ctx_, true), DETACH_RAN);
    EXPECT_FALSE(VaultAttached());
}

// Busy with nobody to name (here a mount inside the vault): the close gives
// up after its short retries, says so without an empty list of programs, and
// works once the cause is gone.
TEST_F(DriveTest, BusyDetachWithoutAHolderSaysSoAndReturns)
{
    SKIP_WITHOUT_DRIVE();
    AttachFormatted();
    const std::string inner = mountPoint_ + "/inner";
    ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0) << std::strerror(errno);
    // A tmpfs mounted inside the vault keeps the vault's mount busy without any process holding a
    // file, so there is no holder to name.
    ASSERT_EQ(::mount("orvkest-test", inner.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    // The guard lazily unmounts the inner tmpfs when the test leaves early on a failed assertion,
    // so fixture teardown is not blocked by a mount left inside the vault.
    struct InnerMount {
        std::string at;
        ~InnerMount() { ::umount2(at.c_str(), MNT_DETACH); }
    } innerMount{inner};

    KestError why;
    EXPECT_EQ(DetachVirtualDisk(ctx_, true, &why), DETACH_BUSY);
    EXPECT_EQ(why.reason, KestReason::Busy);
    EXPECT_TRUE(why.holders.empty());
    // With no holders, ReasonText gives the general busy text instead of a list of programs.
    EXPECT_EQ(ReasonText(why), "凯斯匣仍在使用中，请稍后再试");
    EXPECT_TRUE(VaultAttached());

    // With the inner mount gone, the same forced detach that just refused now runs.
    ASSERT_EQ(::umount2(inner.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(DetachVirtualDisk(ctx_, true), DETACH_RAN);
    EXPECT_FALSE(VaultAttached());
}

TEST_F(DriveTest, UnforcedDetachOfAClosedVaultTouchesNothing)
{
    SKIP_WITHOUT_DRIVE();
    AttachFormatted();
    // The vault is still attached and formatted but is marked closed. An unforced detach must then
    // leave it alone and write no trace line at all.
    ctx_.bMounted = 0;
    trace_.Clear();
    EXPECT_EQ(DetachVirtualDisk(ctx_, false), DETACH_NOTHING);
    EXPECT_TRUE(trace_.lines().empty());
    EXPECT_TRUE(IsNtfsVolume(DriveName().c_str()));
}

TEST_F(DriveTest, ForcedDetachWithNothingAttachedOnlyTraces)
{
    SKIP_WITHOUT_DRIVE();
    // bMounted is 1 but nothing is attached. The forced detach still clears the flag and reports
    // DETACH_NO_VOLUME, and its last trace line is the one checked below.
    ctx_.bMounted = 1;
    EXPECT_EQ(DetachVirtualDisk(ctx_, true), DETACH_NO_VOLUME);
    EXPECT_EQ(ctx_.bMounted, 0u);
    EXPECT_EQ(trace_.lines().back(), "CreateFile fail error=[6]\r\n");
}

TEST_F(DriveTest, ForeignFileSystemAtTheMountPointIsLeftAlone)
{
    SKIP_WITHOUT_DRIVE();
    std::filesystem::create_directories(mountPoint_);
    // Another file system is already mounted where the vault would go. The attach must detect it
    // and not stack the vault on top of it.
    ASSERT_EQ(::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    WriteFile(mountPoint_ + "/theirs.txt", "not the vault's");
    MakeBlankImage();

    // The attach fails (0), traces the foreign mount with its type, and leaves no loop device on
    // the image.
    EXPECT_EQ(AttachImgFile(image_.c_str(), ctx_, 0, 0), 0);
    EXPECT_TRUE(trace_.Mentions("AttachVirtualDisk:foreign mount at=[" + mountPoint_ + "] fs=[tmpfs]"));
    EXPECT_FALSE(VaultAttached());
    EXPECT_EQ(DetachVirtualDisk(ctx_, true), DETACH_NO_VOLUME);
    EXPECT_EQ(IsNtfsVolume(DriveName().c_str()), 0);
    // With no volume, the sector functions fail and trace an empty device name. Both return 0
    // instead of touching some other device.
    unsigned char sector[kHeaderSize] = {};
    EXPECT_EQ(ReadSectors(sector), 0);
    EXPECT_EQ(WriteSectors(sector), 0);
    EXPECT_TRUE(trace_.Contains("ReadSectors:CreateFile=[] err=[6]\r\n"));
    EXPECT_TRUE(trace_.Contains("WriteSectors:CreateFile=[] err=[6]\r\n"));
    MountEntry top;
    // The tmpfs must still be the top mount at the mount point, with its file intact. The test
    // unmounts it itself because the program never took it over.
    ASSERT_TRUE(TopMountAt(mountPoint_, &top));
    EXPECT_EQ(top.fsType, "tmpfs");
    EXPECT_EQ(ReadFile(mountPoint_ + "/theirs.txt"), "not the vault's");
    EXPECT_EQ(::umount2(mountPoint_.c_str(), 0), 0);
}

TEST_F(DriveTest, AnotherProgramsLoopDeviceIsNeverTheVaults)
{
    SKIP_WITHOUT_DRIVE();
    // 64 << 20 is 64 MiB. It fits in an int, so no cast is needed.
    MakeBlankImage(64 << 20);
    std::string other = root_ / "other.img";
    // The other image starts with 4096 'o' bytes and is then extended sparsely to 64 MiB. The
    // first 4 bytes are checked again at the end to prove nothing wrote over them.
    WriteFile(other, std::string(4096, 'o'));
    ASSERT_EQ(::truncate(other.c_str(), 64 << 20), 0);
    os::UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
    os::UniqueFd backing(::open(other.c_str(), O_RDWR | O_CLOEXEC));
    int err = 0;
    // A loop device attached straight through the loop control, labelled "someone else", stands
    // for a device set up by another program.
    LoopDevice theirs = LoopDevice::Attach(control, backing, "someone else", &err);
    ASSERT_TRUE(theirs.valid()) << err;

    // Every vault operation must act as if no volume exists. A loop device the program did not set
    // up is never picked as the vault's.
    EXPECT_EQ(VolumeName(), "");
    EXPECT_EQ(DetachVirtualDisk(ctx_, true), DETACH_NO_VOLUME);
    unsigned char sector[kHeaderSize] = {};
    EXPECT_EQ(WriteSectors(sector), 0);
    EXPECT_EQ(FormatVirtualDisk(ctx_), 0);
    auto start = ReadBytes(other, 0, 4);
    EXPECT_EQ(std::string(start.begin(), start.end()), "oooo");
    os::LoopInfo info;
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    // The foreign loop device is still bound to its backing file, found by device and inode. The
    // test clears it, and Clear reports 1.
    EXPECT_TRUE(os::FindLoopByBacking(st.st_dev, st.st_ino, &info));
    EXPECT_EQ(info.node, theirs.node());
    EXPECT_EQ(theirs.Clear(), 1);
}

TEST_F(DriveTest, FormatRefusesADeviceThatCarriesAFileSystem)
{
    SKIP_WITHOUT_DRIVE();
    MakeBlankImage();
    std::string mkntfs = os::FindProgram("mkntfs");
    // mkntfs formats the image file directly, so the image already holds NTFS before the program's
    // own attach.
    ASSERT_EQ(os::RunProgram({mkntfs, "-F", "-Q", "-q", "-p", "0", "-H", "0", "-S", "0", image_}), 0);
    // The digest taken here is compared after the drive is released. The refused format must not
    // have changed a byte of the image.
    uint64_t before = FileDigest(image_);
    // Attach without mounting, as after a mount that failed.
    ImageAttachRequest request {};
    std::strcpy(request.ImagePath, image_.c_str());
    request.ImagePathLength = static_cast<uint16_t>(image_.size());
    // An attach that does not mount returns 0 while still leaving the device attached, as after a
    // failed mount. VolumeName is therefore not empty below.
    ASSERT_EQ(AttachVirtualDisk(ctx_, request), 0);
    int mkntfsRuns = 0;
    // The stub runner counts every requested run whose first argument contains "mkntfs" and
    // reports success without running anything. A zero count then proves the formatter was never
    // asked for.
    os::SetProgramRunner([&](const std::vector<std::string>& argv, int*) {
        mkntfsRuns += argv[0].find("mkntfs") != std::string::npos;
        return 0;
    });
    EXPECT_EQ(FormatVirtualDisk(ctx_), 0);
    EXPECT_EQ(mkntfsRuns, 0);
    EXPECT_TRUE(trace_.Mentions("FormatVirtualDisk:refused, device=[" + VolumeName() + "] holds=[ntfs]"));
    // Passing nullptr restores the normal program runner for later tests. The drive is then
    // released so the image can be hashed at rest.
    os::SetProgramRunner(nullptr);
    ReleaseDrive();
    EXPECT_EQ(FileDigest(image_), before);
}

TEST_F(DriveTest, FormatRunsTheFormatterWithAnArgumentVector)
{
    SKIP_WITHOUT_DRIVE();
    MakeBlankImage();
    ASSERT_EQ(AttachImgFile(image_.c_str(), ctx_, 0, 0), 1);
    std::string device = VolumeName();
    trace_.Clear();
    // trace_ was cleared just before, so the first line after the format is the formatter's
    // command line. It shows mkntfs with its option list, the volume label and the device.
    ASSERT_EQ(FormatVirtualDisk(ctx_), 1);
    std::string mkntfs = os::FindProgram("mkntfs");
    EXPECT_EQ(trace_.lines().front(), "strBatName=[" + mkntfs + "] szCmd=[" + mkntfs + " -Q -p 0 -H 0 -S 0 -L 私密凯斯匣 " +
                                          device + "]\r\n");
    // The folder must hold only the image afterwards. Any extra entry would be a file the format
    // left beside the vault.
    std::vector<std::string> leftovers;
    for (const auto& e : std::filesystem::directory_iterator(folder_))
        leftovers.push_back(e.path().filename());
    EXPECT_EQ(leftovers, std::vector<std::string>{kImgFileName}) << "no script is written next to the vault";
}

TEST_F(DriveTest, ImagePathMustNameARegularFileThatFits)
{
    SKIP_WITHOUT_DRIVE();
    std::filesystem::create_directories(folder_ + "/adir");
    // A directory and two character devices are each refused with a "CreateFile … FAIL" trace.
    // trace_ is cleared per path, so each check sees only its own attach.
    for (std::string bad : {folder_ + "/adir", std::string("/dev/null"), std::string("/dev/loop-control")}) {
        trace_.Clear();
        EXPECT_EQ(AttachImgFile(bad.c_str(), ctx_, 0, 0), 0) << bad;
        EXPECT_TRUE(trace_.Mentions("CreateFile " + bad + " FAIL")) << bad;
    }
    // A block device behind a symbolic link is refused all the same.
    std::string link = folder_ + "/MyKest.KST";
    ASSERT_EQ(::symlink("/dev/loop0", link.c_str()), 0);
    EXPECT_EQ(AttachImgFile(link.c_str(), ctx_, 0, 0), 0);
    EXPECT_EQ(VolumeName(), "");

    // "/" followed by 270 'x' is 271 characters. The attach refuses it before opening anything and
    // traces that length.
    std::string tooLong = "/" + std::string(270, 'x');
    trace_.Clear();
    EXPECT_EQ(AttachImgFile(tooLong.c_str(), ctx_, 0, 0), 0);
    EXPECT_TRUE(trace_.Contains("AttachImgFile:image path too long len=[271]\r\n"));
}

TEST_F(DriveTest, SectorZeroWrittenWhileMountedIsWhatTheImageHoldsAfterDetach)
{
    SKIP_WITHOUT_DRIVE();
    AttachFormatted();
    // 1 MiB of file data is written before the header edit, and 1 MiB more after it. Sector 0 must
    // survive both the mounted file system's writes and the flush at detach.
    WriteFile(mountPoint_ + "/data.bin", std::string(1 << 20, 'd'));
    unsigned char sector[kHeaderSize];
    ASSERT_EQ(ReadSectors(sector), 1);
    // A freshly formatted volume carries the NTFS OEM id in bytes 3 to 10.
    EXPECT_EQ(std::memcmp(sector + 3, "NTFS    ", 8), 0);
    // 32 bytes go into the password field, and DisguiseHeader then rewrites the sector. This is
    // the form a closed vault keeps on disk.
    std::memcpy(sector + PWD_OFFSET, "abcdefghijklmnopqrstuvwxyz012345", 32);
    DisguiseHeader(sector);
    ASSERT_EQ(WriteSectors(sector), 1);
    unsigned char again[kHeaderSize];
    ASSERT_EQ(ReadSectors(again), 1);
    EXPECT_EQ(std::memcmp(again, sector, kHeaderSize), 0);
    WriteFile(mountPoint_ + "/more.bin", std::string(1 << 20, 'm'));

    ASSERT_EQ(DetachVirtualDisk(ctx_, true), DETACH_RAN);
    auto onDisk = ReadBytes(image_, 0, kHeaderSize);
    ASSERT_EQ(onDisk.size(), kHeaderSize);
    EXPECT_EQ(std::memcmp(onDisk.data(), sector, kHeaderSize), 0);
    // After the disguise, bytes 3 to 6 of the image read "OVKS" instead of the NTFS id.
    EXPECT_EQ(std::memcmp(onDisk.data() + 3, "OVKS", 4), 0);
}

TEST_F(DriveTest, VolumeCheckLooksOnlyAtTheDriveRoot)
{
    SKIP_WITHOUT_DRIVE();
    // Both a null path and the bare drive name are rejected when nothing is attached.
    EXPECT_EQ(IsNtfsVolume(nullptr), 0);
    EXPECT_EQ(IsNtfsVolume("B:"), 0);
    AttachFormatted();
    EXPECT_EQ(IsNtfsVolume(DriveName().c_str()), 1);
    EXPECT_EQ(IsNtfsVolume(mountPoint_.c_str()), 1);
    // Any path beneath the drive name counts as the volume. folder_, which lies outside the mount,
    // does not.
    EXPECT_EQ(IsNtfsVolume((DriveName() + "some/deeper/path").c_str()), 1);
    EXPECT_EQ(IsNtfsVolume(folder_.c_str()), 0);
}

TEST(DriverServiceTest, ReportsWhetherDriveBCanWork)
{
    // A null path, a missing node and a regular file each make StartDriverService report 0. Only
    // the real loop control device may give 1, and only on a machine where the drive can work.
    EXPECT_EQ(StartDriverService(nullptr), 0);
    EXPECT_EQ(StartDriverService("/nonexistent/loop-control"), 0);
    EXPECT_EQ(StartDriverService("/etc/hostname"), 0) << "not a device";
    std::string why = DriveUnavailableReason();
    if (!why.empty())
        GTEST_SKIP() << why;
    EXPECT_EQ(StartDriverService(kLoopControl), 1);
}

namespace {

// The program that serves a FUSE mount of `node`: the base name of the
// first process whose arguments name the device.
std::string FuseServerOf(const std::string& node)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // Only all-digit names in /proc are processes. Other entries such as "self" or "sys" are
        // skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // cmdline holds the arguments separated by NUL bytes. Kernel threads and processes that
        // have just exited give an empty string and produce an empty argv, which the check below
        // skips.
        std::string args = ReadFile(entry.path().string() + "/cmdline");
        std::vector<std::string> argv;
        // For example, "ntfs-3g\0/dev/loop7\0/mnt\0" splits into three arguments. A trailing NUL
        // ends the loop without adding an empty one.
        for (size_t start = 0; start < args.size();) {
            size_t end = args.find('\0', start);
            if (end == std::string::npos)
                end = args.size();
            argv.push_back(args.substr(start, end - start));
            start = end + 1;
        }
        // An argument must equal the node exactly, so a process naming /dev/loop70 does not match
        // /dev/loop7.
        if (argv.empty() || std::find(argv.begin(), argv.end(), node) == argv.end())
            continue;
        // The first match in the directory's iteration order wins, and its program path is cut to
        // its base name.
        return std::filesystem::path(argv[0]).filename();
    }
    return {};
}

struct DriverCase {
    const char* name;
    const char* env; // ORVKEST_NTFS_DRIVER
};
// PrintTo lets gtest show a case by its name instead of a dump of its bytes.
void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class DriveDriverTest : public DriveTest, public ::testing::WithParamInterface<DriverCase> {};

// Every driver mounts the vault the same way: the user's files, readable
// back after a detach; the one asked for (or the best at hand) does it, and a
// kernel without ntfs3 refuses that one with a reason instead of pretending.
TEST_P(DriveDriverTest, MountsWithTheDriverChosen)
{
    SKIP_WITHOUT_DRIVE();
    // The empty string for "best_at_hand" leaves the choice to the program. The other cases name a
    // driver, and NtfsDriversToTry puts it first.
    ScopedEnv driverEnv("ORVKEST_NTFS_DRIVER", GetParam().env);
    const NtfsDriver expected = NtfsDriversToTry().front();
    // ntfs3 lives in the kernel and needs no program. A FUSE driver is skipped when its program is
    // not found.
    if (expected != NtfsDriver::Ntfs3 && os::FindProgram(NtfsDriverName(expected)).empty())
        GTEST_SKIP() << NtfsDriverName(expected) << " is not installed";
    MakeBlankImage();
    ASSERT_EQ(AttachImgFile(image_.c_str(), ctx_, 0, 0), 1);
    const std::string node = VolumeName();
    // When ntfs3 is asked for on a kernel without it, the format still runs (1). The mount then
    // fails with MountFailed and a trace line, and nothing is mounted in its place.
    if (expected == NtfsDriver::Ntfs3 && !KernelHasNtfs3()) {
        KestError why;
        EXPECT_EQ(FormatVaultDevice(ctx_, node, -1, &why), 1) << "the formatter ran";
        EXPECT_EQ(why.reason, KestReason::MountFailed);
        EXPECT_FALSE(TopMountAt(mountPoint_));
        EXPECT_TRUE(trace_.Mentions("MountVaultVolume:ntfs3"));
        return;
    }
    ASSERT_EQ(FormatVirtualDisk(ctx_), 1);
    MountEntry top;
    ASSERT_TRUE(TopMountAt(mountPoint_, &top));
    if (expected == NtfsDriver::Ntfs3) {
        EXPECT_EQ(top.fsType, "ntfs3");
    } else {
        // A FUSE mount of a block device shows as fuseblk. The server process must then be the
        // chosen driver's own program.
        EXPECT_EQ(top.fsType, "fuseblk");
        EXPECT_EQ(FuseServerOf(node), NtfsDriverName(expected));
    }
    struct stat st {};
    ASSERT_EQ(::stat(mountPoint_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the files are the user's alone";
    WriteFile(mountPoint_ + "/kept.txt", "kept");
    // bMounted is set by the test before each forced detach, since the checks here rely on the
    // flag rather than on what the format or the mount leave in it.
    ctx_.bMounted = 1;
    ASSERT_EQ(DetachVirtualDisk(ctx_, true), DETACH_RAN);
    // The re-attach is followed by an explicit MountVaultVolume, so the reread file proves that
    // the chosen driver can mount an existing vault, not only a fresh one.
    ASSERT_EQ(AttachImgFile(image_.c_str(), ctx_, 0, 0), 1);
    ASSERT_EQ(MountVaultVolume(ctx_), 1);
    EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept");
    ctx_.bMounted = 1;
    EXPECT_EQ(DetachVirtualDisk(ctx_, true), DETACH_RAN);
}

// gtest allows only letters, digits and underscores in parameter names. That is why the names
// spell the drivers with "_" where their env values use "-".
INSTANTIATE_TEST_SUITE_P(Drivers, DriveDriverTest,
                         ::testing::Values(DriverCase{"best_at_hand", ""}, DriverCase{"lowntfs_3g", "lowntfs-3g"},
                                           DriverCase{"ntfs_3g", "ntfs-3g"}, DriverCase{"ntfs3", "ntfs3"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the machine is known (the virtual-machine tier says whether its
// kernel has ntfs3), the driver chosen first must follow: a kernel with
// ntfs3 that the program failed to notice would fall back to FUSE silently.
TEST(NtfsDriverChoiceTest, FollowsWhatTheKernelHas)
{
    const char* expect = std::getenv("ORVKEST_EXPECT_NTFS3");
    if (!expect || !*expect)
        GTEST_SKIP() << "ORVKEST_EXPECT_NTFS3 is not set: only the virtual-machine tier knows its kernel";
    // "1" means the kernel is expected to have ntfs3. Any other non-empty value means it is
    // expected not to.
    const bool has = std::string(expect) == "1";
    EXPECT_EQ(KernelHasNtfs3(), has);
    ASSERT_FALSE(NtfsDriversToTry().empty());
    EXPECT_EQ(NtfsDriversToTry().front() == NtfsDriver::Ntfs3, has);
    // Whatever the kernel has, the last driver tried must not be ntfs3.
    EXPECT_NE(NtfsDriversToTry().back(), NtfsDriver::Ntfs3) << "a FUSE driver is always the last resort";
}
