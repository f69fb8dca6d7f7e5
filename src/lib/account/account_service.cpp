// The account neighbour: each method answers the account's status record.
#include "lib/account/account_service.h"

namespace km::lib {

namespace {

class AccountNeighbour final : public AccountService {
 public:
  explicit AccountNeighbour(std::shared_ptr<const account::Account> account) : account_(std::move(account)) {}

  OrderedJson status() override { return account::serialize_account_status(account_->status()); }

  Result<OrderedJson> logout() override { return answer(account_->logout()); }

  Result<OrderedJson> set_service_gateway(const std::string& url) override {
    return answer(account_->set_service_gateway(url));
  }

  // The account sync comes with the sign-in.
  Result<OrderedJson> sync_account() override { return fail("功能尚未实现: auth_sync_account"); }

 private:
  static Result<OrderedJson> answer(const Result<account::AccountStatus>& status) {
    if (!status) return std::unexpected(status.error());
    return account::serialize_account_status(*status);
  }

  std::shared_ptr<const account::Account> account_;
};

}  // namespace

std::shared_ptr<AccountService> make_account_service(std::shared_ptr<const account::Account> account) {
  return std::make_shared<AccountNeighbour>(std::move(account));
}

std::shared_ptr<AccountService> make_account_service(std::shared_ptr<platform::CredentialStore> credentials,
                                                     std::filesystem::path folder) {
  return make_account_service(
      std::make_shared<const account::Account>(account::AccountConfig{.folder = std::move(folder),
                                                                      .credentials = std::move(credentials)}));
}

}  // namespace km::lib
