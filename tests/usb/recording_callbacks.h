/*
 * Turns the manager's callbacks into lists that a test can read later: one class writes factory
 * reports as short text lines, the other keeps stream reports as structures with their own copy of
 * the bytes. Callbacks may come from several threads, so each list is changed and copied only
 * under its class's mutex. Removal callbacks first run an optional hook, outside the lock, and are
 * recorded after it.
 */
#pragma once
// Recording receivers of the USB manager's reports, safe to call from its
// threads.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "usb/factory_callback.h"
#include "usb/stream_callback.h"

namespace LumoTest {

class CRecordingFactory : public Brom::USB::IFactoryCallback {
public:
    void DeviceArrived(int index) override { Add("arrived " + std::to_string(index)); }
    void DeviceRemoved(int index) override
    {
        // The hook runs without the mutex, so it may call Log() itself; the mutex is not
        // recursive. What it reads there does not yet hold this removal.
        if (onRemoved)
            onRemoved(index);
        Add("removed " + std::to_string(index));
    }
    void DeviceError(int index, const Brom::USB::SUSBResult& r) override
    {
        Add("error " + std::to_string(index) + " " + std::to_string(r.code) + " " + std::to_string(r.detail));
    }
    void ManagerError(const Brom::USB::SUSBResult& r) override
    {
        Add("manager " + std::to_string(r.code) + " " + std::to_string(r.detail));
    }

    std::vector<std::string> Log()
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_log.clear();
    }

    std::function<void(int)> onRemoved; ///< GUI thread, before the record

private:
    void Add(std::string entry)
    {
        std::lock_guard lock(m_mutex);
        m_log.push_back(std::move(entry));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_log;
};

class CRecordingStream : public Brom::USB::IStreamCallback {
public:
    enum class EKind { Interrupt, Read, Written, Error, Removed };
    // Reports without a tag or sequence carry 0 and -1, so a write's sequence 0 stays distinct
    // from none.
    struct SReport {
        EKind kind;
        Brom::USB::SUSBResult result;
        std::vector<uint8_t> data;
        int32_t length = 0;
        uintptr_t tag = 0;
        int32_t sequence = -1;
    };

    void OnInterruptData(const Brom::USB::SUSBResult& r, const uint8_t* data, int32_t length) override
    {
        // Null data gives an empty vector, while `length` is still recorded as it was passed.
        Add({EKind::Interrupt, r, data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>{}, length,
             0, -1});
    }
    void OnReadData(const Brom::USB::SUSBResult& r, const uint8_t* data, int32_t length) override
    {
        // Unlike the interrupt case there is no null check: `data` must point to `length` bytes.
        // They are copied here, so the caller may reuse its buffer afterwards.
        Add({EKind::Read, r, std::vector<uint8_t>(data, data + length), length, 0, -1});
    }
    void OnWriteDone(const Brom::USB::SUSBResult& r, int32_t length, uintptr_t tag, int32_t sequence) override
    {
        Add({EKind::Written, r, {}, length, tag, sequence});
    }
    void OnStreamError(const Brom::USB::SUSBResult& r) override { Add({EKind::Error, r, {}, 0, 0, -1}); }
    void OnDeviceRemoved() override
    {
        if (onRemoved)
            onRemoved();
        Add({EKind::Removed, {0, 0}, {}, 0, 0, -1});
    }

    std::vector<SReport> Reports()
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    // Filters a copy taken by Reports(), so the lock is not held during the loop. The reports keep
    // their order of arrival.
    std::vector<SReport> Of(EKind kind)
    {
        std::vector<SReport> out;
        for (auto& r : Reports())
            if (r.kind == kind)
                out.push_back(r);
        return out;
    }
    size_t Count(EKind kind) { return Of(kind).size(); }

    std::function<void()> onRemoved; ///< GUI thread, before the record

private:
    void Add(SReport report)
    {
        std::lock_guard lock(m_mutex);
        m_reports.push_back(std::move(report));
    }
    std::mutex m_mutex;
    std::vector<SReport> m_reports;
};

} // namespace LumoTest
