// The canonical object front-ends declared in canonical_frontends.h are built with the canonical
// registry, in intercept/canonical/object_frontends.cpp, so that its tests can link them alone.
#include "intercept/canonical_frontends.h"
