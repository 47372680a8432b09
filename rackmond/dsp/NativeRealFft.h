#pragma once

#include <complex>
#include <cstddef>
#include <memory>

/** A real forward / inverse FFT of one size over FFTW. Plans are made by configure on a control
    thread (serialised, as FFTW's planner is not thread-safe); forward and inverse only execute,
    so they may run on the audio thread. Arrays passed to them must come from allocateReal and
    allocateComplex, which keep FFTW's alignment. */
class NativeRealFft
{
public:
    struct FreeFftw
    {
        void operator() (void* p) const;
    };
    using RealBuffer = std::unique_ptr<float[], FreeFftw>;
    using ComplexBuffer = std::unique_ptr<std::complex<float>[], FreeFftw>;

    NativeRealFft() = default;
    ~NativeRealFft();
    NativeRealFft (const NativeRealFft&) = delete;
    NativeRealFft& operator= (const NativeRealFft&) = delete;

    // Control thread.

    /** Makes the plans for size real samples (size / 2 + 1 bins); false when size < 2 or planning fails. */
    bool configure (int size);
    /** Zeroed, aligned real samples. */
    static RealBuffer allocateReal (std::size_t count);
    /** Zeroed, aligned complex values. */
    static ComplexBuffer allocateComplex (std::size_t count);

    // Any thread, once configured.

    /** Unnormalised forward transform of size samples into size / 2 + 1 bins. */
    void forward (const float* time, std::complex<float>* bins) const;
    /** Unnormalised inverse of size / 2 + 1 bins into size samples; the bins are overwritten. */
    void inverse (std::complex<float>* bins, float* time) const;
    /** The transform size, 0 before configure. */
    int size() const { return length; }

private:
    void destroyPlans();

    int length = 0;
    void* forwardPlan = nullptr;
    void* inversePlan = nullptr;
};
