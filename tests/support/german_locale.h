// The de_DE.UTF-8 locale for tests of locale independence. Machines often lack it, so it is
// compiled once per process into a temporary folder that LOCPATH then names.
#pragma once

namespace qv::test {

// True when setlocale/newlocale can now load "de_DE.UTF-8".
bool ProvideGermanLocale();

}  // namespace qv::test
