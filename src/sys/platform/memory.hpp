#pragma once
// Memory the process owns: faulted in ahead of its writes, or given back to the system before
// it frees it.

namespace qel::platform {

// Gives the whole pages inside [begin, end) back to the system: the resident size drops by
// them at once, and their bytes read as zero from then on. Only for memory of the caller's own
// that it will free or overwrite without reading it again. Returns where the pages given back
// end (begin when there was none), from where a later call can go on.
char* releasePages(char* begin, char* end);

// Makes the pages of [begin, end) of the caller's own writable memory resident in one call, as
// writes to them would one fault a page, leaving their bytes as they are. False when the system
// refuses (an older kernel): the writes then fault the pages in themselves.
bool preparePages(char* begin, char* end);

} // namespace qel::platform
