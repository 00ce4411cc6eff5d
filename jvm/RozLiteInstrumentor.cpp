#include "jvm/RozLiteInstrumentor.h"

namespace Zor {

RozLiteInstrumentor* RozLiteInstrumentor::instance() {
  // Never destroyed: JVM threads may still load classes while the process exits.
  static RozLiteInstrumentor* transformer = new RozLiteInstrumentor();
  return transformer;
}

}  // namespace Zor
