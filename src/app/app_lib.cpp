#include "app/app_lib.h"

#include <cstring>

#include "framework/framework.h"
#include "framework/simple_assets.h"

extern const framework::RawAsset framework_embedded_assets[];

namespace app_lib {

int run(int argc, char** argv) {
  framework::BuildOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  framework::Context context;
  context.config.product_name = "Tevaro";
  context.config.version = "2.0.36";
  context.config.identifier = "test.tevaro.desktop";
  framework::WindowConfig main;
  main.label = "main";
  main.title = "Tevaro";
  main.width = 1440;
  main.height = 900;
  context.config.windows.push_back(main);
  context.assets = std::make_shared<framework::SimpleAssetResolver>(framework_embedded_assets);
  auto app = framework::Builder().options(options).build(std::move(context));
  if (!app) return 1;
  return app->run([](const framework::AppHandle&, const framework::RunEvent&) {});
}

}  // namespace app_lib
