#pragma once
// The application's look: a dark neutral workspace by default (tone is
// judged against a mid-dark grey, not a bright panel), the platform's light
// one as a preference ("LightAppearance"). Main thread only.

namespace orvanta {

void applyAppearance(bool light);

} // namespace orvanta
