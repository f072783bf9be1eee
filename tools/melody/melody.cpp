// SPDX-License-Identifier: MIT
#include "melody.h"

#include <algorithm>
#include <cmath>

namespace zulo {

namespace {

struct Note {
    int midi;     // pitch; 69 is A4 = 440 Hz
    double beats; // length
};

struct Voice {
    const Note *notes;
    size_t count;
    const double *harmonics; // amplitudes of partials 1, 2, 3, ...
    size_t partials;
    double level;
    double decay_s;          // time constant of the decay after the attack
    double left, right;      // gains on even and odd channels
};

constexpr double beat_s = 0.5; // 120 beats per minute
constexpr double attack_s = 0.008;
constexpr double release_s = 0.04;

// Three bars in C: a tune, and a bass a octave and more below it.
constexpr Note tune[] = {{76, 1}, {79, 0.5}, {76, 0.5}, {72, 1}, {74, 1},
                         {76, 1.5}, {74, 0.5}, {72, 1}, {69, 1},
                         {71, 0.5}, {72, 0.5}, {74, 1}, {72, 2}};
constexpr Note bass[] = {{48, 2}, {43, 2}, {45, 2}, {40, 2}, {41, 1}, {43, 1}, {48, 2}};
constexpr double tune_partials[] = {1.0, 0.5, 0.33, 0.25, 0.12};
constexpr double bass_partials[] = {1.0, 0.4, 0.15};

constexpr Voice voices[] = {
    {tune, std::size(tune), tune_partials, std::size(tune_partials), 0.6, 0.5, 0.8, 1.0},
    {bass, std::size(bass), bass_partials, std::size(bass_partials), 0.5, 0.8, 1.0, 0.8},
};

double phrase_beats(const Voice &v)
{
    double beats = 0;
    for (size_t i = 0; i < v.count; i++)
        beats += v.notes[i].beats;
    return beats;
}

// Adds one note to the mono buffer of its voice. The partials follow the
// absolute time, not the note's own, so a note that comes back is not a
// copy of its first time.
void add_note(std::vector<double> &out, int rate, const Voice &v, const Note &n, double start_s)
{
    const double freq = 440.0 * std::pow(2.0, (n.midi - 69) / 12.0);
    const double length_s = n.beats * beat_s;
    const size_t first = size_t(start_s * rate);
    const size_t last = std::min(out.size(), size_t((start_s + length_s + release_s) * rate));
    for (size_t f = first; f < last; f++) {
        const double t = double(f) / rate;
        const double in_note = t - start_s;
        double env = in_note < attack_s ? in_note / attack_s : std::exp(-(in_note - attack_s) / v.decay_s);
        if (in_note > length_s)
            env *= 1.0 - (in_note - length_s) / release_s;
        double s = 0;
        for (size_t k = 0; k < v.partials; k++)
            s += v.harmonics[k] * std::sin(2.0 * M_PI * freq * double(k + 1) * t);
        out[f] += v.level * env * s;
    }
}

std::vector<double> render_voice(const Voice &v, int rate, size_t frames)
{
    std::vector<double> out(frames, 0.0);
    const double phrase_s = phrase_beats(v) * beat_s;
    for (double at = 0; at * rate < double(frames); at += phrase_s) {
        double start = at;
        for (size_t i = 0; i < v.count; i++) {
            add_note(out, rate, v, v.notes[i], start);
            start += v.notes[i].beats * beat_s;
        }
    }
    return out;
}

// Triangular dither of one LSB peak, from a fixed seed: the same file every time.
struct Dither {
    uint32_t state = 0x2545f491u;
    double uniform()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return double(state) / 4294967296.0;
    }
    double next() { return uniform() - uniform(); }
};

} // namespace

std::vector<int16_t> render_melody(int rate, int channels, double seconds)
{
    const size_t frames = size_t(seconds * rate);
    std::vector<std::vector<double>> mono;
    for (const Voice &v : voices)
        mono.push_back(render_voice(v, rate, frames));

    std::vector<double> mix(frames * size_t(channels), 0.0);
    for (size_t f = 0; f < frames; f++) {
        for (int c = 0; c < channels; c++) {
            double s = 0;
            for (size_t v = 0; v < mono.size(); v++) {
                const double gain = channels == 1 ? 1.0 : (c % 2 ? voices[v].right : voices[v].left);
                s += gain * mono[v][f];
            }
            mix[f * size_t(channels) + size_t(c)] = s;
        }
    }
    // A short fade at the end, so that the cut does not click.
    const size_t fade = std::min(frames, size_t(rate / 50));
    for (size_t f = frames - fade; f < frames; f++)
        for (int c = 0; c < channels; c++)
            mix[f * size_t(channels) + size_t(c)] *= double(frames - f) / double(fade);

    double peak = 1e-9;
    for (double s : mix)
        peak = std::max(peak, std::fabs(s));
    const double scale = 32767.0 * std::pow(10.0, -3.0 / 20.0) / peak;
    Dither dither;
    std::vector<int16_t> out(mix.size());
    for (size_t i = 0; i < mix.size(); i++)
        out[i] = int16_t(std::lround(std::clamp(mix[i] * scale + dither.next(), -32768.0, 32767.0)));
    // No frame is all zeros (one LSB where it would be), so silence that a
    // player inserts can never be taken for the tune.
    for (size_t f = 0; f < frames; f++) {
        int16_t *frame = &out[f * size_t(channels)];
        if (std::all_of(frame, frame + channels, [](int16_t s) { return s == 0; }))
            frame[0] = 1;
    }
    return out;
}

} // namespace zulo
