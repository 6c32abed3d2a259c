// logf and expf over runs of floats, with the C library's own bits.
//
// On a processor with FMA and AVX2, where the C library runs its FMA
// variants of logf and expf, eight values at a time are evaluated by the
// same sequence of double operations as those variants (their tables,
// polynomials and roundings), and every value the vector sequence does not
// cover (for logf: zero, negatives, subnormals, infinities and NaN; for
// expf: |x| >= 88, infinities and NaN) is handed to the library itself.
// Elsewhere, and in a build with AOD_PLAIN_CLONES, every value is the
// library's call.  tools/check_library_logexp compares both with the linked
// logf and expf over all 2^32 inputs.
#pragma once

namespace aod {

// out[k] = logf(x[k]) for k < n.
void logf_run(const float* x, float* out, int n);
// out[k] = expf(x[k]) for k < n.
void expf_run(const float* x, float* out, int n);

// Whether logf_run and expf_run take the vector path on this processor.
bool library_logexp_vectorised();

}  // namespace aod
