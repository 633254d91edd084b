#include "app/modules.hpp"

#include "media/import.hpp"
#include "media/enrich.hpp"
#include "web/context.hpp"

namespace svt::app {

std::vector<shell::Module> all_modules() {
  return {
      &media::register_enrichment,
      &svt::media::register_media,
  };
}

shell::RunOptions run_options() { return shell::RunOptions{all_modules(), &web::inner}; }

}  // namespace svt::app
