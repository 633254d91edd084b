/*
 * Lists the registration functions of the program's subsystems and pairs them with web::inner in
 * the options that a host is run with.
 */
#include "app/modules.hpp"

#include "convert/module.hpp"
#include "device/device.hpp"
#include "media/enrich.hpp"
#include "media/import.hpp"
#include "store/store.hpp"
#include "web/context.hpp"

namespace svt::app {

std::vector<shell::Module> all_modules() {
  return {
      &store::register_store,
      &media::register_media,
      &media::register_enrichment,
      &convert::register_convert,
      &device::register_device,
  };
}

// Builds a new module list on each call; web::inner goes in by address.
shell::RunOptions run_options() { return shell::RunOptions{all_modules(), &web::inner}; }

}  // namespace svt::app
