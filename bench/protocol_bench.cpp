// The CRC and the bit buffer run over every frame in both directions; image
// data frames are up to 64 KiB. Goal: a 64 KiB frame is checked in well under
// a millisecond, so the GUI thread never stalls on a frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/bit_buffer.h"
#include "protocol/crc16.h"
#include "protocol/sum16.h"

static void BM_Crc16_64KiB(benchmark::State& state)
{
    std::vector<uint8_t> data(65536 + 22);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(Tarn::Port::Crc16(data.data(), static_cast<uint32_t>(data.size()), 0xFFFF));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc16_64KiB);

// The image transfer's closing checksum sums every chunk as it is sent.
static void BM_Sum16_64KiB(benchmark::State& state)
{
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(Sum16(data.data(), data.size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sum16_64KiB);

static void BM_BitBuffer_Write64KiBChunk(benchmark::State& state)
{
    std::vector<uint8_t> storage(65536 + 64);
    for (auto _ : state) {
        Tarn::Port::CBitBuffer b(storage.data(), static_cast<uint32_t>(storage.size() * 8));
        b.SetPos(32);
        for (uint32_t i = 0; i < 65536; ++i)
            b.WriteU8(static_cast<uint8_t>(i));
        benchmark::DoNotOptimize(storage.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 65536));
}
BENCHMARK(BM_BitBuffer_Write64KiBChunk);

BENCHMARK_MAIN();
