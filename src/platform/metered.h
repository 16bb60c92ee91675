#pragma once
// Whether the current connection is charged by use, as NetworkManager sees it.
namespace airgauge {

// 0 not metered, 1 metered, 2 unknown (no answer, for instance without NetworkManager).
enum class MeteredState : int { NotMetered = 0, Metered = 1, Unknown = 2 };

// Asks NetworkManager's global Metered property on the system bus. Blocking, at most about 2 s.
MeteredState is_metered_connection();

// Maps NetworkManager's NMMetered value (0 unknown, 1 yes, 2 no, 3 guess-yes, 4 guess-no).
MeteredState metered_from_nm(unsigned value);

}  // namespace airgauge
