#pragma once

#include <cpprest/details/basic_types.h>

namespace nmos
{

// NMOS ids are UUID texts in lower-case 8-4-4-4-12 form.
typedef utility::string_t id;

// A random (version 4) id.
id make_id();

// A name-based (version 5, SHA-1) id: the seed is the namespace UUID text, the name is hashed as
// UTF-8. The same two texts always give the same id, so resources keep their ids across restarts.
// Throws std::invalid_argument naming the seed when it is not UUID text.
id make_repeatable_id(const id& seed, const utility::string_t& name);

} // namespace nmos
