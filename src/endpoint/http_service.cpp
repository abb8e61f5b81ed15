#include "endpoint/http_service.hpp"

// Placeholder until the service lands.
void Router::handle(std::string pattern, Handler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
}
const Handler* Router::match(std::string_view) const { return nullptr; }
HttpService::HttpService(std::string listenAddress, const Router& router)
    : listenAddress_(std::move(listenAddress)), router_(router) {}
Error HttpService::start() { return Error{"not built yet"}; }
