#pragma once
// Memory the process owns and can give back to the system before it frees it.

namespace qel::platform {

// Gives the whole pages inside [begin, end) back to the system: the resident size drops by
// them at once, and their bytes read as zero from then on. Only for memory of the caller's own
// that it will free or overwrite without reading it again. Returns where the pages given back
// end (begin when there was none), from where a later call can go on.
char* releasePages(char* begin, char* end);

} // namespace qel::platform
