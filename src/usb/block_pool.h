#pragma once
// Fixed-size memory blocks that are handed out again after they come back,
// so that what the transport's threads hand to the GUI thread for every
// transfer (its events and the copies of the bytes read) costs no heap
// allocation once the pool holds as many blocks as are ever in flight at once.
//
// Threads: Take and Give from any thread (one short lock each).

#include <cstddef>
#include <mutex>
#include <vector>

namespace Brom::USB {

class CBlockPool {
public:
    /// A pool of blocks of `blockSize` bytes, aligned for any object. It
    /// starts empty and grows as blocks are taken.
    explicit CBlockPool(std::size_t blockSize);
    /// Frees the blocks that came back; a block still out must not come back
    /// afterwards.
    ~CBlockPool();
    CBlockPool(const CBlockPool&) = delete;
    CBlockPool& operator=(const CBlockPool&) = delete;

    /// A block of BlockSize() bytes: one that came back, else a new one.
    /// Throws std::bad_alloc when none can be made.
    void* Take();
    /// Takes back a block from Take; it is handed out again by a later Take.
    /// Null does nothing.
    void Give(void* block) noexcept;

    std::size_t BlockSize() const { return m_blockSize; }
    /// Blocks made so far (out or back).
    std::size_t Made() const;
    /// Blocks back and ready to be handed out.
    std::size_t Ready() const;

private:
    const std::size_t m_blockSize;
    mutable std::mutex m_lock;
    std::vector<void*> m_ready;
    std::size_t m_made = 0;
};

} // namespace Brom::USB
