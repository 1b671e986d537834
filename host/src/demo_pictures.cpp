// orvane-demo-pictures: makes the pictures of the demo from one portrait: photographs to
// register and camera frames to show, each the portrait slightly shifted, scaled and lit
// differently, as a person in front of a camera is.
//
//   orvane-demo-pictures PORTRAIT FOLDER NAME [--photos N] [--frames M] [--zoom Z]
//
// writes FOLDER/NAME_photo_<i>.png (N of them) and FOLDER/NAME_frame_<ii>.png (M of them,
// numbered from 00 for an image-sequence pattern). --zoom enlarges the portrait first (for a
// portrait whose face is small).
#include <CLI/CLI.hpp>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

// Variant k of the portrait: a shift of a few pixels, a scale within a few percent and a
// change of brightness and contrast, all fixed by k so that the demo is repeatable.
cv::Mat Variant(const cv::Mat& portrait, int k) {
  cv::RNG rng(static_cast<std::uint64_t>(0x0FACE + k));
  const double scale = rng.uniform(0.96, 1.04);
  const double dx = rng.uniform(-8.0, 8.0);
  const double dy = rng.uniform(-8.0, 8.0);
  const double angle = rng.uniform(-3.0, 3.0);
  const cv::Point2f centre(static_cast<float>(portrait.cols) / 2.0f, static_cast<float>(portrait.rows) / 2.0f);
  cv::Mat transform = cv::getRotationMatrix2D(centre, angle, scale);
  transform.at<double>(0, 2) += dx;
  transform.at<double>(1, 2) += dy;
  cv::Mat moved;
  cv::warpAffine(portrait, moved, transform, portrait.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::Mat lit;
  moved.convertTo(lit, -1, rng.uniform(0.85, 1.15), rng.uniform(-20.0, 20.0));
  return lit;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Makes demo photographs and camera frames from one portrait.", "orvane-demo-pictures");
  std::string portraitPath;
  std::string folder;
  std::string name;
  int photos = 6;
  int frames = 8;
  double zoom = 1.0;
  app.add_option("PORTRAIT", portraitPath, "Picture of one face")->required()->check(CLI::ExistingFile);
  app.add_option("FOLDER", folder, "Where the pictures go")->required();
  app.add_option("NAME", name, "Name prefix of the pictures")->required();
  app.add_option("--photos", photos, "Photographs to make")->check(CLI::Range(1, 100));
  app.add_option("--frames", frames, "Camera frames to make")->check(CLI::Range(1, 100));
  app.add_option("--zoom", zoom, "Enlarge the portrait first")->check(CLI::Range(0.25, 8.0));
  CLI11_PARSE(app, argc, argv);

  cv::Mat portrait = cv::imread(portraitPath, cv::IMREAD_COLOR);
  if (portrait.empty()) {
    std::cerr << "orvane-demo-pictures: cannot read " << portraitPath << '\n';
    return 1;
  }
  if (zoom != 1.0) cv::resize(portrait, portrait, cv::Size(), zoom, zoom, cv::INTER_CUBIC);
  std::filesystem::create_directories(folder);
  for (int i = 0; i < photos; ++i) {
    const std::string path = folder + "/" + name + "_photo_" + std::to_string(i + 1) + ".png";
    if (!cv::imwrite(path, Variant(portrait, i))) {
      std::cerr << "orvane-demo-pictures: cannot write " << path << '\n';
      return 1;
    }
  }
  for (int i = 0; i < frames; ++i) {
    char file[64];
    std::snprintf(file, sizeof file, "_frame_%02d.png", i);
    const std::string path = folder + "/" + name + file;
    if (!cv::imwrite(path, Variant(portrait, 1000 + i))) {
      std::cerr << "orvane-demo-pictures: cannot write " << path << '\n';
      return 1;
    }
  }
  return 0;
}
