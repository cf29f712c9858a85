// The updater core; its units are added beside this file.
namespace updater {}
