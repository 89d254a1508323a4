/*
 * Recycles equal-sized heap blocks through a mutex-guarded list of returned ones; the count of
 * blocks made, raised in Take, tells Give how much room that list may need.
 */
#include "usb/block_pool.h"

#include <new>

namespace Brom::USB {

namespace {

constexpr std::size_t kReserved = 64;

} // namespace

CBlockPool::CBlockPool(std::size_t blockSize) : m_blockSize(blockSize)
{
    m_ready.reserve(kReserved);
}

CBlockPool::~CBlockPool()
{
    for (void* block : m_ready)
        ::operator delete(block);
}

void* CBlockPool::Take()
{
    {
        std::lock_guard lock(m_lock);
        if (!m_ready.empty()) {
            void* block = m_ready.back();
            m_ready.pop_back();
            return block;
        }
        // Counted before the allocation, which runs outside the lock so that other threads need
        // not wait for the heap; a throw undoes the count.
        ++m_made;
    }
    try {
        return ::operator new(m_blockSize);
    } catch (...) {
        std::lock_guard lock(m_lock);
        --m_made;
        throw;
    }
}

void CBlockPool::Give(void* block) noexcept
{
    if (!block)
        return;
    std::lock_guard lock(m_lock);
    // With capacity 64 and 65 blocks made, this reserves 129 slots.
    try {
        // Room for every block made: pushing back never allocates while the
        // pool does not grow.
        if (m_ready.capacity() < m_made)
            m_ready.reserve(m_made + kReserved);
        m_ready.push_back(block);
    } catch (...) {
        ::operator delete(block);
        // The block was freed, not kept, so it no longer counts.
        --m_made;
    }
}

std::size_t CBlockPool::Made() const
{
    std::lock_guard lock(m_lock);
    return m_made;
}

std::size_t CBlockPool::Ready() const
{
    std::lock_guard lock(m_lock);
    return m_ready.size();
}

} // namespace Brom::USB
