// SPDX-License-Identifier: MIT
// zuloplay's reader: a file decoded in chunks as it plays gives the same
// bytes, in order, as the file holds, whatever the sizes of the copies, also
// past the reader's ring (a few seconds) and its end; bad files are refused.
#include "sound_stream.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int rate = 8000;
constexpr int channels = 3;
constexpr uint64_t frames = 5 * rate; // longer than the ring (2 s)

int16_t sample_at(uint64_t i) { return int16_t((i * 7919) % 65521 - 32760); }

class SoundStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/zulo-sound-stream-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        wav_ = dir_ + "/tone.wav";
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *f = sf_open(wav_.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<int16_t> all(frames * channels);
        for (uint64_t i = 0; i < all.size(); i++)
            all[i] = sample_at(i);
        ASSERT_EQ(sf_writef_short(f, all.data(), sf_count_t(frames)), sf_count_t(frames));
        sf_close(f);
    }
    void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string dir_, wav_;
};

// Every sample of the copies [from, from + count) as the file holds it, zeros past the end.
void expect_bytes(const std::vector<uint8_t> &got, uint64_t from)
{
    const auto *s = reinterpret_cast<const int16_t *>(got.data());
    for (uint64_t i = 0; i < got.size() / 2; i++) {
        const uint64_t at = from / 2 + i;
        ASSERT_EQ(s[i], at < frames * channels ? sample_at(at) : 0) << "sample " << at;
    }
}

TEST_F(SoundStreamTest, CopiesInOrderOfAnySizeGiveTheFileThenSilence)
{
    zulo::SoundStream sound;
    ASSERT_EQ(sound.open(wav_.c_str()), "");
    EXPECT_EQ(sound.channels, channels);
    EXPECT_EQ(sound.rate, rate);
    EXPECT_EQ(sound.frames(), frames);
    EXPECT_EQ(sound.frame_bytes(), uint32_t(channels * 2));
    EXPECT_NE(sound.format.find("WAV"), std::string::npos) << sound.format;
    // Small copies, one larger than the ring, one across the end; a stretch
    // skipped is dropped, not replayed.
    const uint64_t sizes[] = {6, 600, 6 * 5000, 6 * 2 * rate + 6 * 123, 6 * 7, 6 * frames};
    uint64_t from = 0;
    for (uint64_t count : sizes) {
        std::vector<uint8_t> got(count);
        sound.copy(from, count, got.data());
        expect_bytes(got, from);
        from += count;
        if (count == 6 * 7)
            from += 6 * 1000; // skipped
    }
}

TEST_F(SoundStreamTest, FloatFramesAreFourBytesASample)
{
    zulo::SoundStream sound;
    ASSERT_EQ(sound.open(wav_.c_str(), zulo::SampleFormat::f32), "");
    EXPECT_EQ(sound.frame_bytes(), uint32_t(channels * 4));
    std::vector<float> got(channels * 10);
    sound.copy(0, got.size() * 4, reinterpret_cast<uint8_t *>(got.data()));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_FLOAT_EQ(got[i], float(sample_at(i)) / 32768.0f) << i;
}

TEST_F(SoundStreamTest, RefusesWhatIsNoSoundFile)
{
    const std::string text = dir_ + "/notes.txt";
    FILE *f = fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not audio\n", f);
    fclose(f);
    const struct {
        std::string path, says;
    } cases[] = {
        {dir_ + "/missing.wav", "cannot open"},
        {dir_, "is a directory"},
        {text, "as a sound file"},
    };
    for (const auto &c : cases) {
        zulo::SoundStream sound;
        const std::string err = sound.open(c.path.c_str());
        EXPECT_NE(err.find(c.says), std::string::npos) << c.path << ": " << err;
        std::vector<uint8_t> out(8, 0xff);
        sound.copy(0, out.size(), out.data()); // nothing to read: silence, no hang
        EXPECT_EQ(out, std::vector<uint8_t>(8, 0));
    }
}

} // namespace
