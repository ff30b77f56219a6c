/*
 * Enters the simulator's terminal into the device map and decides what happens when the name is
 * already taken. The first write never overwrites; if it reports an existing entry, that entry is
 * judged, and a second, overwriting write follows only for a leftover or with force. Success
 * stores the link and target that remove() later compares before it unlinks.
 */
#include "mapping.h"

#include <sys/stat.h>

#include "port/map/port_map.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "trace.h"

namespace brovik::sim {

bool Mapping::create(const fs::path& dir, const std::string& name, const std::string& target,
                     bool force, std::string& error) {
  const fs::path link = dir / name;
  brovik::MapWrite written = brovik::writeMapEntry(dir, name, target, false);
  if (written.outcome == brovik::MapWrite::Outcome::Exists) {
    // A leftover of a killed run: a link that leads nowhere, or to the terminal just
    // made for this run (its number was free), or whose maker is gone.
    const std::string was = written.previous;
    struct stat pointed {};
    // An empty previous target stands for something other than a link. That is never taken for a
    // leftover, so only force replaces it.
    const bool isLink = !was.empty();
    // Only these errors show that the link leads nowhere. Another one, such as EACCES, proves
    // nothing about the target and does not make the entry broken.
    const bool broken = ::stat(link.c_str(), &pointed) != 0 &&
                        (errno == ENOENT || errno == ENOTDIR || errno == ELOOP);
    const bool leftover =
        isLink &&
        (broken || was == target || brovik::isSimulatorLeftover(brovik::simulatorEntry(dir, name)));
    if (!leftover && !force) {
      error =
          fill(_("{1} is already mapped to {2} ({3}); is another simulator serving it? "
                 "--force replaces the mapping, --com N picks another port"),
               {name, isLink ? was : std::string(_("a file that is not a link")), link.string()});
      return false;
    }
    written = brovik::writeMapEntry(dir, name, target, true);
    if (written.outcome == brovik::MapWrite::Outcome::Replaced) {
      diagnose(fill(leftover ? _("replaced the leftover mapping {1} -> {2}")
                             : _("replaced the mapping {1} -> {2}"),
                    {name, isLink ? was : std::string(_("a file that is not a link"))}));
    }
  }
  if (written.outcome == brovik::MapWrite::Outcome::Failed) {
    error = written.error;
    return false;
  }
  // Set only once the entry is written: after a refusal link_ stays empty and remove() leaves the
  // other run's entry alone. Set before the note, so a failed note does not keep the entry from
  // being removed.
  link_ = link;
  target_ = target;
  if (!brovik::writeSimulatorNote(dir, name, target)) {
    diagnose(fill(_("cannot write the note beside {1}; if this run is killed, its entry will "
                    "not be known as a leftover"),
                  {link.string()}));
  }
  return true;
}

}  // namespace brovik::sim
