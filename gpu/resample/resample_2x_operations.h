// The Texture Boost pass's resampler entries, served by Resample2xHelper. The composition root
// installs them (SetTextureBoostResampler) once at start-up, before any evaluate.
#pragma once

#include "ngx/pairs/texture_boost.h"

namespace qvn {

Resample2xOperations Resample2xHelperOperations();

}  // namespace qvn
