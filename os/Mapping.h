#pragma once
// Owns one memory mapping; unmaps it on destruction.

#include <sys/mman.h>

#include <cstddef>
#include <utility>

namespace os {

class Mapping {
public:
    Mapping() = default;
    // Maps `length` bytes of `fd` from offset 0, shared and writable.
    static Mapping Map(int fd, size_t length)
    {
        Mapping m;
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            m.addr_ = p;
            m.length_ = length;
        }
        return m;
    }
    ~Mapping() { reset(); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping(Mapping&& o) noexcept : addr_(std::exchange(o.addr_, nullptr)), length_(std::exchange(o.length_, 0)) {}
    Mapping& operator=(Mapping&& o) noexcept
    {
        if (this != &o) {
            reset();
            addr_ = std::exchange(o.addr_, nullptr);
            length_ = std::exchange(o.length_, 0);
        }
        return *this;
    }

    bool valid() const { return addr_ != nullptr; }
    unsigned char* data() const { return static_cast<unsigned char*>(addr_); }
    size_t size() const { return length_; }
    // Writes the mapped pages back to the file and waits for it.
    bool sync() const { return addr_ && ::msync(addr_, length_, MS_SYNC) == 0; }
    void reset()
    {
        if (addr_)
            ::munmap(addr_, length_);
        addr_ = nullptr;
        length_ = 0;
    }

private:
    void* addr_ = nullptr;
    size_t length_ = 0;
};

} // namespace os
