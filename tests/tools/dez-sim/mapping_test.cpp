// The simulator's rules for its entry in the device map: which entries a run may take
// over as leftovers of a killed run, which it must leave alone, and what it removes.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/child_process.h"
#include "mapping.h"

namespace {

namespace fs = std::filesystem;

class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dez-sim-map-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "ports";
    fs::create_directories(dir_);
    // Stand-ins for terminals: files that exist.
    std::ofstream(root_ / "pts-old").put('x');
    std::ofstream(root_ / "pts-new").put('x');
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string oldTarget() const { return (root_ / "pts-old").string(); }
  std::string newTarget() const { return (root_ / "pts-new").string(); }
  fs::path entry() const { return dir_ / "COM2"; }
  fs::path note() const { return dir_ / ".COM2.dez-sim"; }
  void writeNote(pid_t pid, const std::string& target) const {
    std::ofstream(note()) << pid << ' ' << target << '\n';
  }

  fs::path root_;
  fs::path dir_;
};

using brovik::testing::goneProcess;

TEST_F(MappingTest, AFreeNameIsMappedWithANoteOfThisRun) {
  brovik::sim::Mapping mapping;
  std::string error;
  ASSERT_TRUE(mapping.create(dir_, "COM2", newTarget(), false, error)) << error;
  EXPECT_EQ(fs::read_symlink(entry()).string(), newTarget());
  std::ifstream in(note());
  long pid = 0;
  std::string target;
  in >> pid >> target;
  EXPECT_EQ(pid, ::getpid());
  EXPECT_EQ(target, newTarget());
}

// An entry that is already there: taken over when it is a leftover of a killed run or
// when forced; refused otherwise, with the entry left as it was.
TEST_F(MappingTest, AnExistingEntryIsTakenOverOnlyWhenItIsALeftover) {
  enum class Note { None, Alive, Gone };
  struct Case {
    const char* name;
    const char* existing;  // "old", "new" (the terminal of this run), "broken" or "file"
    Note note;
    bool force;
    bool takenOver;
    const char* refusal;  // part of the reason when refused
  };
  const Case cases[] = {
      {"link to a terminal that is gone", "broken", Note::None, false, true, ""},
      {"link to the terminal just made", "new", Note::None, false, true, ""},
      {"link whose maker is gone", "old", Note::Gone, false, true, ""},
      {"link whose maker still runs", "old", Note::Alive, false, false, "is already mapped to"},
      {"link made by the user", "old", Note::None, false, false, "is already mapped to"},
      {"file that is not a link", "file", Note::None, false, false, "a file that is not a link"},
      {"user's link, forced", "old", Note::None, true, true, ""},
      {"file, forced", "file", Note::None, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(entry());
    fs::remove(note());
    const std::string existing = std::string(c.existing) == "new"      ? newTarget()
                                 : std::string(c.existing) == "broken" ? (root_ / "pts-9").string()
                                                                       : oldTarget();
    if (std::string(c.existing) == "file") {
      std::ofstream(entry()).put('x');
    } else {
      fs::create_symlink(existing, entry());
    }
    if (c.note == Note::Alive) writeNote(1, existing);  // init runs as long as the system
    if (c.note == Note::Gone) writeNote(goneProcess(), existing);

    brovik::sim::Mapping mapping;
    std::string error;
    const bool created = mapping.create(dir_, "COM2", newTarget(), c.force, error);
    EXPECT_EQ(created, c.takenOver) << error;
    if (c.takenOver) {
      EXPECT_EQ(fs::read_symlink(entry()).string(), newTarget());
    } else {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_NE(error.find("--force"), std::string::npos) << error;
      if (std::string(c.existing) == "file") {
        EXPECT_FALSE(fs::is_symlink(entry()));
      } else {
        EXPECT_EQ(fs::read_symlink(entry()).string(), existing);
      }
    }
  }
}

// At the end of a run the entry and the note go, unless someone has mapped the port
// anew in the meantime: then both stay.
TEST_F(MappingTest, RemoveTakesAwayOnlyWhatIsStillThisRuns) {
  {
    brovik::sim::Mapping mapping;
    std::string error;
    ASSERT_TRUE(mapping.create(dir_, "COM2", newTarget(), false, error)) << error;
    mapping.remove();
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));
    EXPECT_FALSE(fs::exists(note()));
  }
  {
    brovik::sim::Mapping mapping;
    std::string error;
    ASSERT_TRUE(mapping.create(dir_, "COM2", newTarget(), false, error)) << error;
    fs::remove(entry());
    fs::create_symlink(oldTarget(), entry());  // the user maps COM2 elsewhere
    writeNote(1, oldTarget());                 // and another run notes it
  }                                            // the destructor removes
  EXPECT_EQ(fs::read_symlink(entry()).string(), oldTarget());
  EXPECT_TRUE(fs::exists(note()));
}

}  // namespace
