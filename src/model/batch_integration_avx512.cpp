// The batch kernel compiled for avx512 (the instruction set comes from this
// file's compile options).
#include "model/batch_integration_kernel.h"

ESTIMATOR_BATCH_INTEGRATION_TARGET(avx512)
