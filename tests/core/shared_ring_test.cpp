// Shared ring files as another process would write them: the file is built byte by byte
// here, independently of SharedRingHeader.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quovix/core/errno_text.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix {
namespace {

// The layout as plain offsets: 8 bytes of magic at 0, a 32-bit version at 8, the 64-bit capacity
// at 16, the head position at 128, the tail at 256 and the data from 4096 on. Writing these as
// numbers lets the tests notice when the header struct moves a field.
struct FileImage {
  std::vector<uint8_t> bytes;

  // capacity sizes the data area, file_capacity is what the header claims. Left at 0, the claim
  // matches the real size; a different number makes a header that lies about its file.
  static FileImage ring(uint64_t capacity, uint64_t file_capacity = 0) {
    FileImage f;
    f.bytes.assign(4096 + capacity, 0);
    // Copies the eight letters without the terminating zero.
    std::memcpy(f.bytes.data(), "QVSRRING", 8);
    f.put32(8, 1);
    f.put64(16, file_capacity != 0 ? file_capacity : capacity);
    return f;
  }
  // Nothing checks the position, so the image must already be long enough; the field is written in
  // the machine's own byte order.
  void put32(std::size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
  void put64(std::size_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); }
};

// Gives each test its own directory and remembers files and second mappings, so that both are
// released when the test ends.
class SharedRingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "qv_shared_ring_XXXXXX";
    // mkdtemp replaces the XXXXXX inside the string itself, so tmpl holds the real directory name
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The files go first because rmdir removes only an empty directory. Peer mappings still exist
    // at this point; unlinking a mapped file leaves its pages usable until they are unmapped.
    for (const auto& p : written_) ::unlink(p.c_str());
    ::rmdir(dir_.c_str());
  }
  // The stream is closed when the function returns, so its bytes are in the file before a caller
  // opens the path.
  std::string write(const std::string& name, const FileImage& f) {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.bytes.data()),
              static_cast<std::streamsize>(f.bytes.size()));
    written_.push_back(path);
    return path;
  }
  // Maps the same file through a second descriptor, as the producing process does.
  uint8_t* peer_map(const std::string& path, std::size_t len) {
    const int fd = ::open(path.c_str(), O_RDWR);
    // MAP_SHARED makes writes here visible in the view's mapping of the file and the other way
    // round. The mapping outlasts its descriptor, which is why that can be closed right away.
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    // Not an ASSERT, since those return without a value and this function must return a pointer.
    EXPECT_NE(m, MAP_FAILED);
    peers_.push_back({m, len});
    return static_cast<uint8_t*>(m);
  }
  ~SharedRingFile() override {
    // Runs after TearDown, so the pointers from peer_map hold for the whole test.
    for (auto& [m, len] : peers_) ::munmap(m, len);
  }

  std::string dir_;
  std::vector<std::string> written_;
  std::vector<std::pair<void*, std::size_t>> peers_;
};

// suffix is the part of the error that follows the path; the path itself is known only once the
// file is written.
struct BadFile {
  const char* name;
  FileImage image;
  const char* suffix;
};

TEST_F(SharedRingFile, RefusesFilesThatAreNotRingsOfThisVersion) {
  // Takes the image by value and returns the changed copy, so a broken file can be described
  // inside the list.
  auto with = [](FileImage f, auto change) {
    change(f);
    return f;
  };
  const char* kVersion = ": not a shared ring of this version";
  // Each image breaks the format in a chosen place. 3072 is not a power of two, and 32 is one but
  // is smaller than a granule. A tail of 64 with head 0 gives 0 - 64, which wraps to a huge
  // unsigned number and so exceeds the capacity. Head 4093 is within the 4096 bytes, so only the
  // granule rule can refuse it.
  const BadFile cases[] = {
      {"short", with(FileImage{}, [](FileImage& f) { f.bytes.assign(4095, 0); }),
       ": not a shared ring (too short)"},
      {"empty", FileImage{}, ": not a shared ring (too short)"},
      {"magic", with(FileImage::ring(4096), [](FileImage& f) { f.bytes[7] = 'X'; }), kVersion},
      {"version", with(FileImage::ring(4096), [](FileImage& f) { f.put32(8, 2); }), kVersion},
      {"size one byte long",
       with(FileImage::ring(8192), [](FileImage& f) { f.bytes.push_back(0); }), kVersion},
      {"capacity larger than the file", FileImage::ring(4096, 8192), kVersion},
      {"capacity not a power of two", FileImage::ring(3072), kVersion},
      {"capacity 0", with(FileImage::ring(0), [](FileImage& f) { f.put64(16, 0); }), kVersion},
      {"capacity below one granule", FileImage::ring(32), kVersion},
      {"header page only", with(FileImage::ring(0), [](FileImage& f) { f.put64(16, 4096); }),
       kVersion},
      {"head - tail above the capacity",
       with(FileImage::ring(4096), [](FileImage& f) { f.put64(128, 4096 + 64); }),
       ": shared ring positions are corrupt"},
      {"tail ahead of head", with(FileImage::ring(4096), [](FileImage& f) { f.put64(256, 64); }),
       ": shared ring positions are corrupt"},
      {"head off the granule",
       with(FileImage::ring(4096), [](FileImage& f) { f.put64(128, 4093); }),
       ": shared ring positions are corrupt"},
  };
  const std::string good = write("good", FileImage::ring(4096));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.image);
    RingView view;
    // The view is attached to a good ring before each bad open, so there is an earlier state that
    // a failed open could damage.
    ASSERT_TRUE(open_shared_ring(good.c_str(), view));
    uint8_t* kept = view.data();
    std::string error;
    // Starts with one entry to show that the open appends to the list. The path is recorded for
    // failed opens too.
    std::vector<std::string> opened{"earlier"};
    EXPECT_FALSE(open_shared_ring(path.c_str(), view, &error, &opened));
    EXPECT_EQ(error, path + c.suffix);
    EXPECT_EQ(opened, (std::vector<std::string>{"earlier", path}));
    EXPECT_EQ(view.data(), kept) << "a failed open leaves the view as it was";
    EXPECT_EQ(view.capacity(), 4096u);
    EXPECT_FALSE(open_shared_ring(path.c_str(), view)) << "no error string is fine";
  }
}

TEST_F(SharedRingFile, MissingFileNamesThePathAndTheSystemError) {
  const std::string path = dir_ + "/absent";
  RingView view;
  std::string error;
  std::vector<std::string> opened;
  EXPECT_FALSE(open_shared_ring(path.c_str(), view, &error, &opened));
  EXPECT_EQ(error, "cannot open " + path + ": No such file or directory");
  // The path is listed although there was nothing to open, so the list tells what was tried, not
  // what succeeded.
  EXPECT_EQ(opened, std::vector<std::string>{path});
  EXPECT_FALSE(view.mapped());
}

TEST_F(SharedRingFile, PathIsReadUpToItsFirst128Characters) {
  const std::string path = write("r", FileImage::ring(4096));
  // At least 200 characters long, so it passes the 128 limit wherever the temporary directory is.
  std::string longer = path + std::string(200, 'x');
  // The 128-character field holds the real path, NUL-terminated inside it.
  std::vector<char> field(256, 'y');
  // The extra byte copies the terminating zero; the 'y' characters behind it would appear in the
  // opened path if reading went on.
  std::memcpy(field.data(), path.c_str(), path.size() + 1);
  RingView view;
  std::vector<std::string> opened;
  EXPECT_TRUE(open_shared_ring(field.data(), view, nullptr, &opened));
  EXPECT_EQ(opened.back(), path);

  std::string error;
  EXPECT_FALSE(open_shared_ring(longer.c_str(), view, &error, &opened));
  EXPECT_EQ(opened.back(), longer.substr(0, 128));
  // rfind with start 0 tests for a prefix, so only the shortened path is fixed and the system's
  // own wording is left open.
  EXPECT_EQ(error.rfind("cannot open " + longer.substr(0, 128) + ": ", 0), 0u) << error;
  // Still attached to the ring of the first open.
  EXPECT_TRUE(view.mapped());
}

TEST(ErrnoText, JoinsTheStepThePathAndTheSystemText) {
  // The text is taken from errno at the time of the call, so callers must not run anything that
  // may change errno between the failing step and errno_text.
  errno = EACCES;
  EXPECT_EQ(errno_text("mmap", "/dev/shm/r"), "mmap /dev/shm/r: Permission denied");
  EXPECT_EQ(errno, EACCES) << "reading errno changes nothing";
  errno = ENOENT;
  EXPECT_EQ(errno_text("cannot open", "a b"), "cannot open a b: No such file or directory");
}

// Records the peer writes straight into the file, then publishes with its head word.
struct Peer {
  // Start of the peer's whole mapping, header included; data() adds the 4096 header bytes.
  uint8_t* base;
  // Must be a power of two, since positions are reduced to offsets with capacity - 1 as a mask.
  uint64_t capacity;
  // The peer's private write position. It only grows and is not visible to the view until publish.
  uint64_t head = 0;

  uint8_t* data() const { return base + 4096; }
  // Overwrites the length of a record already written and leaves head alone, which is how a test
  // makes a record lie about its size.
  void put_len(uint64_t pos, uint32_t len) {
    std::memcpy(data() + (pos & (capacity - 1)), &len, 4);
  }
  // Writes the marker over the whole record first, then the 32-bit length at 0 and the type at 4;
  // in the other order the marker would wipe them. Type 0 is padding. There is no check for room
  // or for the end of the data area, so a caller must place records so that they do not cross it.
  void record(uint32_t len, uint8_t type, uint8_t marker) {
    uint8_t* p = data() + (head & (capacity - 1));
    std::memset(p, marker, len);
    std::memcpy(p, &len, 4);
    p[4] = type;
    head += len;
  }
  void publish() {
    // The store uses the default, strongest ordering, so a reader that sees the new head also sees
    // the record bytes written before it.
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + 128)).store(head);
  }
  uint64_t tail() const {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + 256)).load();
  }
  void set_tail(uint64_t t) {
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + 256)).store(t);
  }
  void set_head(uint64_t h) {
    head = h;
    publish();
  }
};

// Positions keep growing and only their offset wraps. The first record ends at 192, the padding at
// 256, and the next starts at 256 & 255 = 0 and ends at 384. The consumer must step over the
// padding by itself, so its tail finally reads 192 + 64 + 128 = 384.
TEST_F(SharedRingFile, ConsumerTakesRecordsAndSkipsPaddingAcrossTheWrap) {
  const std::string path = write("ok", FileImage::ring(256));
  RingView view;
  ASSERT_TRUE(open_shared_ring(path.c_str(), view));
  Peer peer{peer_map(path, 4096 + 256), 256};
  peer.record(192, 5, 0xA1);
  peer.publish();
  const uint8_t* m = view.front();
  ASSERT_EQ(m, view.data());
  EXPECT_EQ(m[4], 5);
  view.pop();
  EXPECT_EQ(peer.tail(), 192u) << "the consumer's tail is written into the file";
  // 64 bytes left before the end: the peer pads them and wraps.
  peer.record(64, 0, 0);
  peer.record(128, 6, 0xB2);
  peer.publish();
  m = view.front();
  ASSERT_EQ(m, view.data());
  EXPECT_EQ(m[4], 6);
  EXPECT_EQ(m[100], 0xB2);
  view.pop();
  EXPECT_EQ(peer.tail(), 384u);
  EXPECT_EQ(view.front(), nullptr);
  EXPECT_EQ(view.fault(), RingFault::None);
}

// corrupt runs before the test publishes, so it can damage the record, the tail or the peer's
// private head. A plain function pointer is enough because the lambdas capture nothing.
struct CorruptCase {
  const char* name;
  void (*corrupt)(Peer&, RingView&);
  RingFault fault;
};

TEST_F(SharedRingFile, CorruptRecordsEndTheAttachmentInsteadOfReadingOutside) {
  // The damage is chosen so that the expected rule is the one that trips. A length of 100 lies
  // within the 128 published bytes and fails on the granule alone; a length of 128 with 64
  // published fits the data area but not the published part. A head of 2^64 - 64 is on the
  // granule, but less tail 0 it is far above 256.
  const CorruptCase cases[] = {
      {"zero length", [](Peer& p, RingView&) { p.record(64, 1, 0), p.put_len(0, 0); },
       RingFault::RecordLength},
      {"length off the granule", [](Peer& p, RingView&) { p.record(128, 1, 0), p.put_len(0, 100); },
       RingFault::RecordLength},
      {"padding of length zero would spin forever",
       [](Peer& p, RingView&) { p.record(64, 0, 0), p.put_len(0, 0); }, RingFault::RecordLength},
      {"longer than the published bytes",
       [](Peer& p, RingView&) { p.record(64, 1, 0), p.put_len(0, 128); }, RingFault::RecordBounds},
      {"past the end of the data area",
       [](Peer& p, RingView& v) {
         p.record(192, 1, 0);
         p.publish();
         ASSERT_NE(v.front(), nullptr);
         v.pop();
         p.record(64, 1, 0);  // at offset 192, then claims 128 bytes across the end
         p.put_len(192, 128);
         // Raises head to 320, so 320 - 192 = 128 bytes count as published and the claimed length
         // passes that check. What remains is the end of the area: 192 + 128 = 320 is beyond 256.
         p.head += 64;
       },
       RingFault::RecordBounds},
      {"head - tail above the capacity", [](Peer& p, RingView&) { p.head = 256 + 64; },
       RingFault::Positions},
      {"head behind the tail", [](Peer& p, RingView&) { p.head = ~uint64_t{0} - 63; },
       RingFault::Positions},
      {"tail word moved off the granule by the peer",
       [](Peer& p, RingView&) { p.record(128, 1, 0), p.set_tail(3); }, RingFault::Positions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files are named by index, which works because c is a reference into cases; a copy would make
    // the subtraction meaningless.
    const std::string path =
        write(std::string("c") + std::to_string(&c - cases), FileImage::ring(256));
    RingView view;
    ASSERT_TRUE(open_shared_ring(path.c_str(), view));
    Peer peer{peer_map(path, 4096 + 256), 256};
    c.corrupt(peer, view);
    peer.publish();
    // Read after the damage, since some cases move the tail themselves, to 192 or to 3.
    const uint64_t tail = peer.tail();
    EXPECT_EQ(view.front(), nullptr);
    EXPECT_EQ(view.fault(), c.fault);
    EXPECT_EQ(peer.tail(), tail) << "nothing was taken";
    EXPECT_NE(to_string(c.fault), to_string(RingFault::None));
    view.pop();
    EXPECT_EQ(peer.tail(), tail) << "pop after a fault takes nothing";
    // The attachment stays ended even when the file looks sane again.
    peer.set_tail(0);
    peer.set_head(0);
    // A proper record at position 0 would be returned by a healthy view, so a null result can only
    // come from the remembered fault.
    peer.record(64, 1, 0);
    peer.publish();
    EXPECT_EQ(view.front(), nullptr);
  }
}

TEST_F(SharedRingFile, TailCorruptedBetweenFrontAndPopIsCaught) {
  const std::string path = write("t", FileImage::ring(256));
  RingView view;
  ASSERT_TRUE(open_shared_ring(path.c_str(), view));
  Peer peer{peer_map(path, 4096 + 256), 256};
  peer.record(64, 1, 0);
  peer.record(64, 1, 0);
  peer.publish();
  ASSERT_NE(view.front(), nullptr);
  peer.set_tail(255);  // would read the length word across the end of the mapping
  // pop has to check the tail word again rather than rely on the check made by front, because the
  // peer can change the shared word in between.
  view.pop();
  EXPECT_EQ(view.fault(), RingFault::Positions);
  EXPECT_EQ(peer.tail(), 255u);
  EXPECT_EQ(view.front(), nullptr);
}

// We produce into a shared ring (an order ring); the peer consumes it.
TEST_F(SharedRingFile, WriterProducesIntoTheFileWithTheSameRules) {
  const std::string path = write("w", FileImage::ring(256));
  RingView view;
  ASSERT_TRUE(open_shared_ring(path.c_str(), view));
  Peer peer{peer_map(path, 4096 + 256), 256};
  RingWriter w;
  // The writer holds only a pointer, so view must outlive w.
  w.view = &view;
  alignas(8) uint8_t msg[128];
  std::memset(msg, 0x3C, sizeof msg);
  const uint32_t len = 128;
  // push takes the size from the first 4 bytes of the message, so the length has to be stored
  // before the first call.
  std::memcpy(msg, &len, 4);
  ASSERT_TRUE(w.push(msg));
  ASSERT_TRUE(w.push(msg));
  // Two messages of 128 bytes fill all 256. The refused one raises fulls by one and leaves head at
  // 256.
  EXPECT_FALSE(w.push(msg)) << "full";
  EXPECT_EQ(w.fulls.load(), 1u);
  EXPECT_EQ(std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(peer.base + 128)).load(), 256u);
  EXPECT_EQ(std::memcmp(peer.data() + 128, msg, 128), 0);
  // The peer takes 192 bytes; the next message goes to offset 0.
  peer.set_tail(192);
  // With the tail at 192, 256 - 192 = 64 bytes are in use, and 64 + 128 still fits in 256. The
  // write position 256 maps to offset 0, so no padding is needed, and head becomes 384.
  ASSERT_TRUE(w.push(msg));
  EXPECT_EQ(std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(peer.base + 128)).load(), 384u);

  // A head the peer moved off the granule: nothing is written anywhere.
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(peer.base + 128)).store(4093);
  // With the tail equal to the head the ring looks empty and has room, so only the granule check
  // can refuse. Offset 4093 & 255 = 253 leaves 3 bytes before the end, and a 128-byte message
  // would run past the mapping.
  peer.set_tail(4093);
  std::vector<uint8_t> before(peer.data(), peer.data() + 256);
  EXPECT_FALSE(w.push(msg));
  EXPECT_EQ(std::memcmp(before.data(), peer.data(), 256), 0);
}

}  // namespace
}  // namespace quovix
