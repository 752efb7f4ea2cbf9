#pragma once
// Owned by the thread that holds the context it was given to; no lock. The
// base of the values a libryl::engine::Context owns.
#include "ryl/ryl_export.h"

namespace libryl {
namespace engine {

// Only the destructor is virtual: the context deletes what it holds through
// this base, whatever library made the object. Inline, so a plugin that
// derives from it links nothing of the engine.
class RYL_EXPORT Object {
 public:
  virtual ~Object() {}
};

}  // namespace engine
}  // namespace libryl
