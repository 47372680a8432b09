/*
 * Holds one forward and one inverse single-precision FFTW plan for a real size and hands out
 * zeroed buffers to run them on. configure must succeed before forward or inverse is called; those
 * then run on the caller's arrays without taking the lock. Neither scales, so a round trip
 * multiplies the signal by the size.
 */
#include "rackmond/dsp/NativeRealFft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>

namespace
{
// Shared by all instances because FFTW's planner and plan destruction use global state; only
// execution may run concurrently.
std::mutex g_plannerLock;
} // namespace

void NativeRealFft::FreeFftw::operator() (void* p) const
{
    fftwf_free (p);
}

NativeRealFft::~NativeRealFft()
{
    destroyPlans();
}

NativeRealFft::RealBuffer NativeRealFft::allocateReal (std::size_t count)
{
    // Asks for at least one element, so null means that the allocation failed.
    auto* p = static_cast<float*> (fftwf_malloc (sizeof (float) * (count == 0 ? 1 : count)));
    if (p != nullptr)
        std::memset (p, 0, sizeof (float) * count);
    return RealBuffer (p);
}

NativeRealFft::ComplexBuffer NativeRealFft::allocateComplex (std::size_t count)
{
    auto* p = static_cast<std::complex<float>*> (fftwf_malloc (sizeof (std::complex<float>) * (count == 0 ? 1 : count)));
    if (p != nullptr)
        std::memset (static_cast<void*> (p), 0, sizeof (std::complex<float>) * count);
    return ComplexBuffer (p);
}

bool NativeRealFft::configure (int size)
{
    destroyPlans();
    if (size < 2)
        return false;
    // Only needed for planning and freed on return. The transforms run on other arrays, which must
    // be aligned like these, as buffers from the allocate functions are.
    auto time = allocateReal (static_cast<std::size_t> (size));
    auto bins = allocateComplex (static_cast<std::size_t> (size / 2 + 1));
    if (! time || ! bins)
        return false;
    auto* complexBins = reinterpret_cast<fftwf_complex*> (bins.get());
    {
        std::lock_guard<std::mutex> lock (g_plannerLock);
        forwardPlan = fftwf_plan_dft_r2c_1d (size, time.get(), complexBins, FFTW_ESTIMATE);
        inversePlan = fftwf_plan_dft_c2r_1d (size, complexBins, time.get(), FFTW_ESTIMATE);
    }
    if (forwardPlan == nullptr || inversePlan == nullptr)
    {
        // Frees the plan that did succeed. It takes the lock itself, so it has to stay outside the
        // block above.
        destroyPlans();
        return false;
    }
    length = size;
    return true;
}

void NativeRealFft::destroyPlans()
{
    std::lock_guard<std::mutex> lock (g_plannerLock);
    if (forwardPlan != nullptr)
        fftwf_destroy_plan (static_cast<fftwf_plan> (forwardPlan));
    if (inversePlan != nullptr)
        fftwf_destroy_plan (static_cast<fftwf_plan> (inversePlan));
    forwardPlan = inversePlan = nullptr;
    length = 0;
}

void NativeRealFft::forward (const float* time, std::complex<float>* bins) const
{
    fftwf_execute_dft_r2c (static_cast<fftwf_plan> (forwardPlan), const_cast<float*> (time),
                           reinterpret_cast<fftwf_complex*> (bins));
}

void NativeRealFft::inverse (std::complex<float>* bins, float* time) const
{
    // FFTW's complex-to-real transform may destroy its input, so callers must copy bins they still
    // need.
    fftwf_execute_dft_c2r (static_cast<fftwf_plan> (inversePlan), reinterpret_cast<fftwf_complex*> (bins), time);
}
